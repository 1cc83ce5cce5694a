/*
 * Runs the host side of a network flow filter: it starts and stops filtering, chooses the rule
 * snapshot in force, and builds the context for a flow. A rule lookup starts from a reading of the
 * current vendor configuration, resolves the snapshot stores that belong to it, adds the snapshot
 * changed by prompts, and hands all of these to the selector. Snapshots and resolved stores are
 * immutable objects behind shared pointers; a short lock guards each pointer, while file system
 * work and selection run outside it. Starting drops session prompt rules before the first
 * selection, cleans up leftovers next, and applies the filter settings last. Learned rules still
 * in memory are written when the provider is destroyed.
 */
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"

#include <cstdint>
#include <exception>
#include <unordered_set>
#include <utility>

#include "flow-filter-extension/FlowContextFactory.hpp"
#include "flow-filter-extension/ObserveOnlyPrompts.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/CorvaGateInternalPromptTransport.hpp"
#include "platform/network/ConfiguredNameservers.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

namespace corvagate {

namespace {

using platform::NetworkFilterStopReason;

// Has static lifetime, so a reading can point at it without owning anything.
const CorvaGateFilterVendorConfiguration::Dictionary noVendorConfiguration{};

std::string pathText(const std::optional<std::filesystem::path>& path) {
    return path ? path->string() : std::string("<nil>");
}

std::string_view reportEventText(platform::NetworkFilterReportEvent event) {
    switch (event) {
        case platform::NetworkFilterReportEvent::newFlow:
            return "new-flow";
        case platform::NetworkFilterReportEvent::dataDecision:
            return "data-decision";
        case platform::NetworkFilterReportEvent::flowClosed:
            return "flow-closed";
        case platform::NetworkFilterReportEvent::statistics:
            return "statistics";
    }
    // Reached only by a value outside the named enumerators. The switch has no default case, so a
    // compiler can warn when a new enumerator has no text.
    return "unknown";
}

std::string_view reportActionText(platform::NetworkFilterAction action) {
    switch (action) {
        case platform::NetworkFilterAction::allow:
            return "allow";
        case platform::NetworkFilterAction::drop:
            return "drop";
        case platform::NetworkFilterAction::remediate:
            return "remediate";
        case platform::NetworkFilterAction::filterData:
            return "filter-data";
    }
    return "unknown";
}

// The interval, decoder and readers given here replace whatever the caller's options held. The
// shared read budget is set only when there are no readers; otherwise the caller's own setting
// stays.
ProcessAttribution::Options withProviderThreads(ProcessAttribution::Options options, platform::Duration interval,
                                                platform::WorkerThreads* decoder, platform::WorkerThreads* readers) {
    options.graphRecheckInterval = interval;
    options.graphDecoder = decoder;
    // Without readers of its own, the program's, whose budget the host's scans of /proc share.
    if (readers == nullptr) options.sharedReads = &platform::BudgetedReads::shared();
    options.liveReads.readers = readers;
    return options;
}

// The built-in allowlist, with a rule for each nameserver the resolver configuration names (none
// when it cannot be read), read as the host reads it to learn host names.
std::vector<Rule> bootstrapRulesWithNameservers(const std::filesystem::path& resolverConfiguration) {
    std::vector<Rule> rules = BootstrapRuleCatalog::developerBootstrapRules();
    const auto text = platform::ConfiguredNameservers::read(resolverConfiguration);
    if (!text) return rules;
    const auto nameservers = platform::nameserversOf(*text, BootstrapRuleCatalog::nameserverRuleLimit);
    const auto resolution = BootstrapRuleCatalog::nameResolutionRules(nameservers);
    // Appended at the end, so the built-in rules keep their places at the front of the list.
    rules.insert(rules.end(), resolution.begin(), resolution.end());
    return rules;
}

}  // namespace

// A decoder or answer pool supplied by the environment is borrowed and must outlive the provider;
// otherwise the provider makes its own, with one thread for decoding and two for answers. Members
// are initialised in the order the class declares them, so an owned pool must be declared before
// the pointer or options that take its address. The callback that releases replaced rule sets uses
// the answer workers through this object, so it must not run until they are set.
CorvaGateFlowFilterProvider::CorvaGateFlowFilterProvider(platform::NetworkFilterProviderServices& services,
                                                         Environment environment)
    : services_(services),
      flowResumer_(std::make_shared<platform::NetworkFilterFlowResumer>(services)),
      fileManager_(environment.fileManager),
      clock_(environment.clock),
      logSink_(std::move(environment.logSink)),
      eventStoreOptions_(std::move(environment.eventStoreOptions)),
      promptClientServices_(environment.promptClientServices),
      promptLoopbackPort_(environment.promptLoopbackPort),
      bootstrapRules_(bootstrapRulesWithNameservers(environment.resolverConfiguration)),
      resolverServiceUser_(environment.resolverServiceUser),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter, logSink_)),
      featureFlags_(environment.featureFlags ? *environment.featureFlags : CorvaGateFeatureFlags::resolve()),
      ownProcessGraphDecoder_(environment.processGraphDecoder ? nullptr
                                                              : std::make_unique<platform::PooledWorkerThreads>(1)),
      processAttribution_(
          withProviderThreads(
              std::move(environment.processAttribution), environment.documentRecheckInterval,
              environment.processGraphDecoder ? environment.processGraphDecoder : ownProcessGraphDecoder_.get(),
              environment.processReaders),
          [this] { return vendorConfiguration(); }, logger_, *clock_),
      ruleEvaluator_(std::move(environment.ruleEvaluator)),
      ruleSnapshotSelector_(
          logger_, *clock_, *fileManager_.fileSystem, bootstrapRules_,
          [this](std::shared_ptr<const SelectedRuleSet> replaced) {
              // Released on a worker; whatever a flow still holds goes when the flow ends.
              promptAnswerWorkers_->run([replaced = std::move(replaced)]() mutable { replaced.reset(); });
          },
          environment.documentRecheckInterval),
      permissiveLearning_(environment.permissiveLearning),
      observeOnlyPrompts_(std::make_shared<ObserveOnlyPrompts>()),
      ownPromptAnswerWorkers_(environment.promptAnswerWorkers ? nullptr
                                                              : std::make_unique<platform::PooledWorkerThreads>(2)),
      promptAnswerWorkers_(environment.promptAnswerWorkers ? environment.promptAnswerWorkers
                                                           : ownPromptAnswerWorkers_.get()) {
    // The event store logs to the provider's sink unless its options already name one.
    if (!eventStoreOptions_.logSink) eventStoreOptions_.logSink = logSink_;
    // The default points into this object, so whatever uses these services must not outlive the
    // provider.
    if (!promptClientServices_.manifestDirectories)
        promptClientServices_.manifestDirectories = &promptManifestDirectories_;
}

// The resumer and the observe-only prompts are held by shared pointers and may live on in other
// hands, so both are told first that the provider is going. The learned rules are written in the
// destructor body, while the members that the write may use still exist.
CorvaGateFlowFilterProvider::~CorvaGateFlowFilterProvider() {
    flowResumer_->close();
    observeOnlyPrompts_->ownerGone();
    // Written now rather than lost with the memory that holds them.
    writeLearnedRules();
}

// The reading points at the dictionary but keeps the whole configuration alive, so a caller can go
// on using it after the services have moved to a newer one. It is never null: without a
// configuration it points at the empty dictionary, which is why callers dereference it unchecked.
CorvaGateFlowFilterProvider::VendorConfigurationReading CorvaGateFlowFilterProvider::vendorConfiguration() const {
    std::shared_ptr<const platform::NetworkFilterConfiguration> configuration = services_.filterConfiguration();
    if (!configuration) return {VendorConfigurationReading{}, &noVendorConfiguration};
    // The address is taken before the move below, which leaves the local pointer empty.
    const auto* dictionary = &configuration->vendorConfiguration;
    return {std::move(configuration), dictionary};
}

// A mode that is absent or cannot be decoded counts as alerting.
UnknownTrafficMode CorvaGateFlowFilterProvider::unknownTrafficMode() const {
    return CorvaGateFilterVendorConfiguration::decodedUnknownTrafficMode(*vendorConfiguration())
        .value_or(UnknownTrafficMode::alerting);
}

// The vendor key wins over the feature flag in both directions: a vendor value of false turns
// shadow mode off even when the flag is true. The flag decides only when the key yields no value.
bool CorvaGateFlowFilterProvider::shadowPromptDropEnabled() const {
    return CorvaGateFilterVendorConfiguration::decodedShadowPromptDropEnabled(*vendorConfiguration())
        .value_or(featureFlags_.shadowPromptDropEnabled);
}

std::optional<std::filesystem::path> CorvaGateFlowFilterProvider::consoleUserHomeDirectoryURL() const {
    return consoleUserHomeDirectoryURL(*vendorConfiguration());
}

std::optional<std::filesystem::path> CorvaGateFlowFilterProvider::consoleUserHomeDirectoryURL(
    const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration) {
    const auto text = CorvaGateFilterVendorConfiguration::decodedConsoleUserHomeDirectoryPath(vendorConfiguration);
    // Missing and empty text both mean that no home is configured.
    if (!text || text->empty()) return std::nullopt;
    std::filesystem::path home = std::filesystem::path(*text);
    // A relative path is taken from the working directory at the time of the call, so the same
    // text can give another home later: "u" gives "/srv/u" while the process is in "/srv".
    if (home.is_relative()) home = std::filesystem::current_path() / home;
    home = home.lexically_normal();
    // Normalising keeps a trailing slash, which would make equal homes compare as different.
    // "/home/x/../u/" becomes "/home/u/", has no filename, and is cut to "/home/u". The root "/"
    // has no filename either and is left as it is.
    if (!home.has_filename() && home != home.root_path()) home = home.parent_path();
    return home;
}

std::optional<std::filesystem::path> CorvaGateFlowFilterProvider::sharedContainerURL() const {
    return CorvaGateSharedContainer::containerURL(fileManager_, consoleUserHomeDirectoryURL());
}

RuleSnapshotStore CorvaGateFlowFilterProvider::ruleSnapshotStore() const {
    return ruleSnapshotStore(consoleUserHomeDirectoryURL());
}

RuleSnapshotStore CorvaGateFlowFilterProvider::ruleSnapshotStore(
    const std::optional<std::filesystem::path>& consoleUserHome) const {
    return RuleSnapshotStore(fileManager_, consoleUserHome, *clock_);
}

// Root reads and writes this copy in a directory the desktop user owns: it is reached by the
// verified walk from the home, never by its path.
std::optional<RuleSnapshotStore> CorvaGateFlowFilterProvider::consoleUserRuleSnapshotStore() const {
    return consoleUserRuleSnapshotStore(consoleUserHomeDirectoryURL());
}

std::optional<RuleSnapshotStore> CorvaGateFlowFilterProvider::consoleUserRuleSnapshotStore(
    const std::optional<std::filesystem::path>& home) const {
    // Without a configured home there is no second copy to consult, whereas the shared store is
    // still made with an empty home.
    if (!home) return std::nullopt;
    const std::filesystem::path container =
        *home / "Library" / "Group Containers" / std::string(CorvaGateSharedContainer::appGroupIdentifier);
    return RuleSnapshotStore(DocumentFile(CorvaGateSharedContainer::locationOf(container, fileManager_, home),
                                          std::string(CorvaGateSharedContainer::ruleSnapshotFilename),
                                          *fileManager_.fileSystem, *clock_, RuleSnapshotStore::documentOptions()),
                             *clock_);
}

DocumentFile CorvaGateFlowFilterProvider::monitorDocument() const {
    return FlowFilterEventStore::containerDocument(
        CorvaGateSharedContainer::containerLocation(fileManager_, consoleUserHomeDirectoryURL()), eventStoreOptions_);
}

// The document is located once, from the vendor configuration in force at the first call, and
// later calls return that same store. Threads arriving together wait for one construction; if it
// throws, the next call tries again.
FlowFilterEventStore& CorvaGateFlowFilterProvider::eventStore() {
    std::call_once(eventStoreOnce_, [this] {
        eventStore_ = std::make_unique<FlowFilterEventStore>(monitorDocument(), eventStoreOptions_);
    });
    return *eventStore_;
}

// A writer killed in the middle of an atomic replace leaves its hidden temporary behind, and no
// later write ever looks at it again.
void CorvaGateFlowFilterProvider::removeStaleTemporaries() {
    // Each file has its own try, so a failed removal is logged and the remaining files are still
    // cleaned.
    const auto clean = [this](const DocumentFile& file) {
        try {
            file.removeStaleTemporaries();
        } catch (const std::exception& error) {
            logger_.error(std::string("Failed to remove stale temporary files: ") + error.what());
        }
    };
    clean(ruleSnapshotStore().file());
    if (const auto consoleStore = consoleUserRuleSnapshotStore()) clean(consoleStore->file());
    // The monitor document's own store is made only when the first event arrives.
    clean(monitorDocument());
}

std::shared_ptr<const RuleSnapshotEnvelope> CorvaGateFlowFilterProvider::selectedRuleSnapshot(
    const VendorConfigurationReading& vendor) const {
    // The temporary pointer lives until the end of this statement, so the stores stay valid for
    // the whole nested call even if another thread replaces the kept ones.
    return selectedRuleSnapshot(vendor, *resolvedRuleSnapshotStores(vendor));
}

std::shared_ptr<const RuleSnapshotEnvelope> CorvaGateFlowFilterProvider::selectedRuleSnapshot(
    const VendorConfigurationReading& vendor, const ResolvedRuleSnapshotStores& stores) const {
    std::shared_ptr<const RuleSnapshotEnvelope> promptResolved;
    {
        // Only the pointer is copied under the lock. The snapshot behind it is const, so a prompt
        // that sets a new one meanwhile leaves this selection working on a consistent older one.
        std::lock_guard guard(promptResolvedRuleSnapshotLock_);
        promptResolved = promptResolvedRuleSnapshot_;
    }
    return ruleSnapshotSelector_.select(
        {*vendor, stores.sharedStore, stores.consoleUserStore, std::move(promptResolved), vendor});
}

// Reuses the kept stores while their inputs are unchanged. The first check needs only the vendor
// reading; the second follows a fresh look at the home and user; new stores are built only when
// both fail. Looking up and building happen without the lock, so two threads may build at once:
// each returns its own result and the last one stays kept.
std::shared_ptr<const CorvaGateFlowFilterProvider::ResolvedRuleSnapshotStores>
CorvaGateFlowFilterProvider::resolvedRuleSnapshotStores(const VendorConfigurationReading& vendor) const {
    {
        std::lock_guard guard(resolvedRuleSnapshotStoresLock_);
        const auto& kept = resolvedRuleSnapshotStores_;
        // This shortcut needs an absolute configured home. A relative one depends on the working
        // directory, and with none configured the console user can change while the vendor reading
        // stays the same.
        if (kept && kept->configuration == vendor && kept->configuredHomeIsAbsolute) return kept;
    }
    auto home = consoleUserHomeDirectoryURL(*vendor);
    // The text is decoded again because the path above has already been made absolute and no
    // longer shows whether it was written as relative.
    const auto homeText = CorvaGateFilterVendorConfiguration::decodedConsoleUserHomeDirectoryPath(*vendor);
    const bool homeIsAbsolute = home && homeText && std::filesystem::path(*homeText).is_absolute();
    std::optional<std::string> consoleUserHome;
    std::optional<std::uint32_t> consoleUser;
    if (home) {
        // The preferences helper takes a home only from its owner.
        std::error_code error;
        const platform::FileStatus status = fileManager_.fileSystem->status(*home, error);
        // The user stays empty when the status cannot be read or the home is not a directory.
        if (!error && status.kind == platform::FileKind::directory) consoleUser = status.owner;
    } else {
        // With no configured home, the current console user's home and id are recorded so that the
        // comparison below notices when another user takes over. The stores themselves still get
        // the empty home.
        consoleUserHome = fileManager_.consoleUser->homeDirectory();
        consoleUser = fileManager_.consoleUser->userID();
    }
    {
        std::lock_guard guard(resolvedRuleSnapshotStoresLock_);
        const auto& kept = resolvedRuleSnapshotStores_;
        // With no home configured, every call comes this far, and while the same user stays at the
        // console it gets the same object back rather than new stores.
        if (kept && kept->configuration == vendor && kept->configuredHome == home &&
            kept->consoleUserHome == consoleUserHome && kept->consoleUser == consoleUser) {
            return kept;
        }
    }
    // Both stores are built from the home before it is moved into the record.
    auto sharedStore = ruleSnapshotStore(home);
    auto consoleUserStore = consoleUserRuleSnapshotStore(home);
    auto resolved = std::make_shared<const ResolvedRuleSnapshotStores>(ResolvedRuleSnapshotStores{
        std::move(home), std::move(consoleUserHome), consoleUser, vendor, homeIsAbsolute, std::move(sharedStore),
        std::move(consoleUserStore), readUnknownTrafficMode(*vendor)});
    std::lock_guard guard(resolvedRuleSnapshotStoresLock_);
    resolvedRuleSnapshotStores_ = resolved;
    return resolved;
}

RuleSnapshotEnvelope CorvaGateFlowFilterProvider::currentPersistableRuleSnapshot() const {
    return *selectedRuleSnapshot(vendorConfiguration());
}

std::shared_ptr<const SelectedRuleSet> CorvaGateFlowFilterProvider::compiledRulesForSelectedSnapshot() const {
    return ruleSnapshotSelector_.compiledRules(selectedRuleSnapshot(vendorConfiguration()));
}

// Two locks are taken in a fixed order: the change lock for the whole update, then inside the
// assignment the lock on the pointer. Readers take only the second, so they don't wait while rules
// are merged.
void CorvaGateFlowFilterProvider::setPromptResolvedRuleSnapshot(RuleSnapshotEnvelope snapshot) {
    std::lock_guard changing(promptResolvedRuleSnapshotChange_);
    assignPromptResolvedRuleSnapshot(std::move(snapshot));
}

// The caller must already hold the change lock, since this reads the unwritten learned rules
// without taking it. Those rules are merged into the incoming snapshot, so one made without them
// does not drop them from use.
void CorvaGateFlowFilterProvider::assignPromptResolvedRuleSnapshot(RuleSnapshotEnvelope snapshot) {
    // Fractions of a second are dropped, so a snapshot made at 12:00:05.7 carries 12:00:05.
    snapshot.generatedAt = truncatedToSeconds(snapshot.generatedAt);
    if (!unwrittenLearnedRules_.empty()) {
        std::unordered_set<Uuid> present;
        present.reserve(snapshot.rules.size());
        for (const Rule& rule : snapshot.rules) present.insert(rule.id);
        for (const auto& unwritten : unwrittenLearnedRules_) {
            // The insert both tests and records the id. With A and B in the snapshot and B and C
            // unwritten, only C is appended, and the snapshot's own B is kept. An id that appears
            // twice among the unwritten rules is added once.
            if (present.insert(unwritten.rule.id).second) snapshot.rules.push_back(unwritten.rule);
        }
    }
    auto shared = std::make_shared<const RuleSnapshotEnvelope>(std::move(snapshot));
    std::lock_guard guard(promptResolvedRuleSnapshotLock_);
    promptResolvedRuleSnapshot_ = std::move(shared);
}

void CorvaGateFlowFilterProvider::startFilter(platform::NetworkFilterStartCompletion completionHandler) {
    // Comes before the first selection, so the rules counted below are those left after the
    // removal.
    removeSessionPromptRules();
    RuleList rules = currentPersistableRuleSnapshot().rules;
    // This joins a local copy that serves only for the count in the log; the rules in force are
    // not changed by it.
    rules.insert(rules.end(), bootstrapRules_.begin(), bootstrapRules_.end());

    // Kept in a local because the lambda below refers to the dictionary inside it.
    const VendorConfigurationReading vendorReading = vendorConfiguration();
    const auto& vendor = *vendorReading;
    // A missing configuration, a missing key and a value that is not text are all logged as
    // "<unset>".
    const auto transportText = [&vendor](std::string_view key) {
        if (vendor) {
            const auto found = vendor->find(key);
            if (found != vendor->end() && found->second.text() != nullptr) return *found->second.text();
        }
        return std::string("<unset>");
    };
    // Read once, so the start line and the notice after it cannot disagree if the configuration
    // changes in between.
    const bool shadow = shadowPromptDropEnabled();
    logger_.notice(
        std::string("Starting flow filter extension.") + " mode=" + std::string(rawValue(FlowFilterMode::enforce)) +
        " rules=" + std::to_string(rules.size()) + " unknownTrafficMode=" +
        std::string(rawValue(unknownTrafficMode())) + " shadowPromptDrop=" + (shadow ? "true" : "false") +
        " stubExtensions=" + (featureFlags_.stubExtensionsEnabled ? "true" : "false") + " sharedContainer=" +
        pathText(sharedContainerURL()) + " ruleSnapshot=" + pathText(ruleSnapshotStore().snapshotURL()) +
        " consoleHomeOverride=" + pathText(consoleUserHomeDirectoryURL()) +
        " vendorTransport=" + transportText(CorvaGateFilterVendorConfiguration::ruleTransportKey) +
        " processGraphTransport=" + transportText(CorvaGateFilterVendorConfiguration::processGraphTransportKey));
    if (shadow) {
        logger_.notice(
            "Prompt-drop shadow mode is on: drops made by prompts are observed and not enforced. Set the vendor key "
            "\"shadowPromptDropEnabled\" to false, or CORVAGATE_SHADOW_PROMPT_DROP=0, to enforce them.");
    }

    removeStaleTemporaries();

    // The callback below may run after this method has returned, so it holds its own copy of the
    // completion. It also uses the provider itself, which must therefore live until the services
    // have answered.
    auto completion = platform::callOnce(std::move(completionHandler));
    services_.apply(platform::NetworkFilterSettings{platform::NetworkFilterAction::filterData},
                    [this, completion](std::optional<platform::NetworkFilterError> error) {
                        // The error is logged before it is moved into the completion. On success
                        // the completion receives an empty optional.
                        if (error) {
                            logger_.error("Failed to apply flow-filter settings: " + error->localizedDescription);
                        } else {
                            logger_.notice("Applied flow-filter settings with default filter-data behavior.");
                        }
                        completion(std::move(error));
                    });
}

// Stopping only logs the reason and answers the completion, which may be empty. Workers, stores
// and learned rules stay as they are until the provider is destroyed.
void CorvaGateFlowFilterProvider::stopFilter(NetworkFilterStopReason reason,
                                             platform::NetworkFilterStopCompletion completionHandler) {
    logger_.notice("Stopping flow filter extension. reason=" + std::string(describeStopReason(reason)));
    if (completionHandler) completionHandler();
}

void CorvaGateFlowFilterProvider::handle(const platform::NetworkFilterReport& report) {
    // Every flow has one: its line is made by the thread that writes the log, not the flow's.
    logger_.logDeferred(platform::LogLevel::info, [report](std::string& line) {
        line += "Flow report: ";
        line += describeReport(report);
        return true;
    });
}

std::string_view CorvaGateFlowFilterProvider::describeStopReason(NetworkFilterStopReason reason) {
    switch (reason) {
        case NetworkFilterStopReason::none:
            return "none";
        case NetworkFilterStopReason::userInitiated:
            return "user-initiated";
        case NetworkFilterStopReason::providerFailed:
            return "provider-failed";
        case NetworkFilterStopReason::noNetworkAvailable:
            return "no-network-available";
        case NetworkFilterStopReason::unrecoverableNetworkChange:
            return "unrecoverable-network-change";
        case NetworkFilterStopReason::providerDisabled:
            return "provider-disabled";
        case NetworkFilterStopReason::authenticationCanceled:
            return "authentication-canceled";
        case NetworkFilterStopReason::configurationFailed:
            return "configuration-failed";
        case NetworkFilterStopReason::idleTimeout:
            return "idle-timeout";
        case NetworkFilterStopReason::configurationDisabled:
            return "configuration-disabled";
        case NetworkFilterStopReason::configurationRemoved:
            return "configuration-removed";
        case NetworkFilterStopReason::superseded:
            return "superceded";  // the spelling readers of the log expect
        case NetworkFilterStopReason::userLogout:
            return "user-logout";
        case NetworkFilterStopReason::userSwitch:
            return "user-switch";
        case NetworkFilterStopReason::connectionFailed:
            return "connection-failed";
        case NetworkFilterStopReason::sleep:
            return "sleep";
        case NetworkFilterStopReason::appUpdate:
            return "app-update";
        case NetworkFilterStopReason::internalError:
            return "internal-error";
    }
    return "unknown";
}

// A dropped flow with 120 bytes in and 40 out reads "data-decision action=drop inbound=120
// outbound=40".
std::string CorvaGateFlowFilterProvider::describeReport(const platform::NetworkFilterReport& report) {
    return std::string(reportEventText(report.event)) + " action=" + std::string(reportActionText(report.action)) +
           " inbound=" + std::to_string(report.bytesInboundCount) +
           " outbound=" + std::to_string(report.bytesOutboundCount);
}

FlowContext CorvaGateFlowFilterProvider::makeFlowContext(const platform::NetworkFilterFlow& flow) {
    FlowIdentity identity = FlowContextFactory::makeFlowIdentity(flow, clock_->now());
    // The correlation is looked up first because it needs the two audit tokens from the identity,
    // which the next statement moves away.
    ProcessGraphCorrelation correlation = processAttribution_.currentProcessCorrelation(
        identity.sourceProcessAuditToken, identity.sourceAppAuditToken, flow.sourceProcessImage);
    return FlowContextFactory::makeFlowContext(std::move(identity), std::move(correlation));
}

}  // namespace corvagate
