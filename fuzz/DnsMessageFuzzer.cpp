#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/netfilter/DnsAnswerCache.hpp"
#include "platform/netfilter/DnsWire.hpp"

#include "DocumentFuzzing.hpp"

using namespace corvagate;
using namespace corvagate::platform;

// A DNS message as an answer packet carries it: the reader never reads outside it, every record it
// returns lies inside the message, a message that reads whole skims to the same records (so that an
// answer waited for is one that may teach), and what the message teaches stays within its bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    const auto read = readDnsMessage(message);
    if (!read) return 0;
    const auto skimmed = readDnsMessage(message, DnsReading::skim);
    if (!skimmed || skimmed->answers.size() != read->answers.size()) fuzzing::fail("a whole message does not skim", "");
    for (std::size_t i = 0; i < read->answers.size(); ++i) {
        const DnsRecord& whole = read->answers[i];
        const DnsRecord& skim = skimmed->answers[i];
        if (skim.type != whole.type || skim.recordClass != whole.recordClass || skim.data.data() != whole.data.data() ||
            skim.data.size() != whole.data.size()) {
            fuzzing::fail("a record skims otherwise than it reads", whole.owner.text);
        }
    }
    if (read->answers.size() > DnsMessage::maxAnswerRecords) fuzzing::fail("more records than the cap", "");
    for (const DnsRecord& record : read->answers) {
        if (record.data.data() < data || record.data.data() + record.data.size() > data + size) {
            fuzzing::fail("a record's data lies outside the message", "");
        }
        if ((record.type == DnsRecord::a && record.data.size() != 4) ||
            (record.type == DnsRecord::aaaa && record.data.size() != 16) ||
            (record.type == DnsRecord::cname && !record.target)) {
            fuzzing::fail("a record does not fill its data", record.owner.text);
        }
    }
    const auto answer = DnsAnswerCache::read(*read);
    if (!answer) return 0;
    if (answer->addresses.size() > read->answers.size()) fuzzing::fail("more addresses than records", answer->name);
    DnsAnswerCache::Options options;
    options.capacity = 16;
    DnsAnswerCache cache(options);
    if (cache.remember(*answer, 1000) != answer->addresses.size())
        fuzzing::fail("an address was not stored", answer->name);
    return 0;
}
