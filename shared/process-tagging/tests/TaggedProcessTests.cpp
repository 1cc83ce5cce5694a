/*
 * Fixes the JSON form of a TaggedProcess: the confidence table is a flat array in which each tag
 * name is followed by its number, it survives a round trip, and broken tables are refused.
 */
#include "process-tagging/TaggedProcess.hpp"

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TaggedProcess sample() {
    TaggedProcess value;
    value.node.identity.pid = 7;
    value.node.identity.auditToken = AuditToken(32, 1);
    value.node.identity.executablePath = "/bin/zsh";
    value.node.identity.launchTime = Timestamp(std::chrono::seconds(1'700'000'000));
    value.node.tags = {ProcessTag::shell, ProcessTag::terminal};
    value.confidenceByTag = {{ProcessTag::shell, 1.0}, {ProcessTag::terminal, 0.95}};
    return value;
}

TEST(TaggedProcess, ConfidencesAreOneFlatArrayOfPairs) {
    const Json json = toJson(sample());
    const Json& pairs = json.at("confidenceByTag");
    ASSERT_TRUE(pairs.is_array());
    ASSERT_EQ(pairs.size(), 4u);
    // Gathered into a map so that the test does not depend on which pair comes first.
    std::map<std::string, double> seen;
    for (std::size_t i = 0; i < pairs.size(); i += 2) seen[pairs[i].get<std::string>()] = pairs[i + 1].get<double>();
    EXPECT_EQ(seen, (std::map<std::string, double>{{"shell", 1.0}, {"terminal", 0.95}}));

    EXPECT_EQ(decodeJson<TaggedProcess>(writeJsonCompact(json)), sample());
}

TEST(TaggedProcess, RejectsMalformedConfidenceTables) {
    Json json = toJson(sample());
    // In turn: an odd length, a confidence that is no number, a tag in the wrong case, and an
    // object in place of the array.
    for (const char* table : {R"(["shell"])", R"(["shell", "high"])", R"(["Shell", 1.0])", R"({"shell": 1.0})"}) {
        SCOPED_TRACE(table);
        json["confidenceByTag"] = Json::parse(table);
        EXPECT_THROW(decodeJson<TaggedProcess>(writeJsonCompact(json)), JsonReadError);
    }
}

}  // namespace
}  // namespace corvagate
