/*
 * Turns a process identity into a JSON object and back, and folds it into a single hash value.
 * Encoding and decoding use the same fifteen keys, so a key renamed on one side has to be renamed
 * on the other. The functions share no state and can be called in any order.
 */
#include "core-models/ProcessIdentity.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

// Members held as std::optional go through putOptional. The rest are assigned directly, so their
// keys are in every object, argv included when it is empty.
Json JsonCoder<ProcessIdentity>::encode(const ProcessIdentity& value) {
    Json object = Json::object();
    object["pid"] = toJson(value.pid);
    object["auditToken"] = toJson(value.auditToken);
    object["executablePath"] = toJson(value.executablePath);
    putOptional(object, "bundleID", value.bundleID);
    putOptional(object, "signingID", value.signingID);
    putOptional(object, "teamID", value.teamID);
    putOptional(object, "cdHash", value.cdHash);
    putOptional(object, "userID", value.userID);
    putOptional(object, "tty", value.tty);
    putOptional(object, "cwd", value.cwd);
    object["argv"] = toJson(value.argv);
    putOptional(object, "scriptPath", value.scriptPath);
    putOptional(object, "parentAuditToken", value.parentAuditToken);
    putOptional(object, "responsibleAuditToken", value.responsibleAuditToken);
    object["launchTime"] = toJson(value.launchTime);
    return object;
}

// Assigns every member, so the defaults in the header never stand in for a value that was read.
// Reading a key as std::optional allows it to be missing; the plain types ask for it outright.
ProcessIdentity JsonCoder<ProcessIdentity>::decode(const JsonIn& in) {
    ProcessIdentity value;
    value.pid = in.get<std::int32_t>("pid");
    value.auditToken = in.get<AuditToken>("auditToken");
    value.executablePath = in.get<Text>("executablePath");
    value.bundleID = in.get<std::optional<Text>>("bundleID");
    value.signingID = in.get<std::optional<Text>>("signingID");
    value.teamID = in.get<std::optional<Text>>("teamID");
    value.cdHash = in.get<std::optional<Text>>("cdHash");
    value.userID = in.get<std::optional<std::uint32_t>>("userID");
    value.tty = in.get<std::optional<Text>>("tty");
    value.cwd = in.get<std::optional<Text>>("cwd");
    value.argv = in.get<std::vector<Text>>("argv");
    value.scriptPath = in.get<std::optional<Text>>("scriptPath");
    value.parentAuditToken = in.get<std::optional<AuditToken>>("parentAuditToken");
    value.responsibleAuditToken = in.get<std::optional<AuditToken>>("responsibleAuditToken");
    value.launchTime = in.get<Timestamp>("launchTime");
    return value;
}

}  // namespace corvagate

// Mixes in every member that the defaulted operator== compares and nothing else, so equal
// identities get equal hashes.
std::size_t std::hash<corvagate::ProcessIdentity>::operator()(const corvagate::ProcessIdentity& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.pid);
    hasher.combine(value.auditToken);
    hasher.combine(value.executablePath);
    hasher.combine(value.bundleID);
    hasher.combine(value.signingID);
    hasher.combine(value.teamID);
    hasher.combine(value.cdHash);
    hasher.combine(value.userID);
    hasher.combine(value.tty);
    hasher.combine(value.cwd);
    hasher.combine(value.argv);
    hasher.combine(value.scriptPath);
    hasher.combine(value.parentAuditToken);
    hasher.combine(value.responsibleAuditToken);
    // The time enters as its tick count since the clock's epoch, through combineRaw instead of
    // combine.
    hasher.combineRaw(static_cast<std::size_t>(value.launchTime.time_since_epoch().count()));
    return hasher.value();
}
