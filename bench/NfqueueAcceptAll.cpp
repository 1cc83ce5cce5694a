// The floor of a netfilter-queue firewall: one thread that takes each queued packet and accepts it,
// nothing else. The filter's benchmark runs it beside the filter, in the same kind of namespace, so
// that the filter's cost per flow is read against what the queue itself costs.
//
// Usage: corvagate_nfqueue_accept_all <queue number>. Runs until killed.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint32_t queueNumber = 0;
mnl_socket* queueSocket = nullptr;

bool configure(nlmsghdr* message) {
    if (mnl_socket_sendto(queueSocket, message, message->nlmsg_len) < 0) return false;
    return true;
}

int onPacket(const nlmsghdr* message, void*) {
    nlattr* attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    char buffer[256];
    nlmsghdr* verdict = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queueNumber);
    nfq_nlmsg_verdict_put(verdict, static_cast<int>(ntohl(header->packet_id)), NF_ACCEPT);
    if (mnl_socket_sendto(queueSocket, verdict, verdict->nlmsg_len) < 0) std::perror("verdict");
    return MNL_CB_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <queue number>\n", argv[0]);
        return 2;
    }
    queueNumber = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    queueSocket = mnl_socket_open(NETLINK_NETFILTER);
    if (queueSocket == nullptr || mnl_socket_bind(queueSocket, 0, MNL_SOCKET_AUTOPID) < 0) {
        std::perror("netlink");
        return 1;
    }
    std::vector<char> buffer(0xffff + 4096);
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber);
    nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
    if (!configure(message)) return 1;
    message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber);
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xffff);
    if (!configure(message)) return 1;
    std::fprintf(stderr, "accepting queue %u\n", queueNumber);
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(queueSocket, buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            std::perror("receive");
            return 1;
        }
        (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 0, 0, onPacket, nullptr);
    }
}
