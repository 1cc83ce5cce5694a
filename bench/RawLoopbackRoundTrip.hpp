#pragma once

// A raw loopback prompt exchange for the benchmarks' baselines: connect to 127.0.0.1, send the
// frame, read one answer frame, close; blocking calls, no checks beyond lengths.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"

namespace corvagate {

inline bool rawRoundTrip(std::uint16_t port, const std::string& frame) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(descriptor, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    LoopbackFrameDecoder decoder;
    char buffer[65536];
    while (ok && decoder.state() == LoopbackFrameDecoder::State::incomplete) {
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count <= 0)
            ok = false;
        else
            decoder.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    ::close(descriptor);
    return ok;
}

}  // namespace corvagate
