/*
 * Starts a dbus-daemon, reads the address it prints through a pipe, and then starts
 * python-dbusmock processes that reach the bus by that address in their environment. Each mock
 * counts as ready once its name is registered, which is polled over the same named Qt connection
 * that later carries the scripting calls. The order is fixed: the daemon first, since its address
 * is needed for everything else, then the manager, then further templates. A mock that does not
 * come up takes the whole bus down before the exception leaves.
 */
#include "testing/PrivateSystemdBus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QDBusConnectionInterface>
#include "testing/GenerousWait.hpp"

extern char** environ;

namespace corvagate::platform {

namespace {

constexpr const char* daemonProgram = "/usr/bin/dbus-daemon";
constexpr const char* pythonProgram = "/usr/bin/python3";
constexpr const char* dbusmockModule = "/usr/lib/python3/dist-packages/dbusmock/__init__.py";

// Forks and executes a program, with its standard output discarded. A descriptor of 0 or more is
// handed to the child as descriptor 3, and -1 means none. All argument and environment arrays are
// built before the fork, so the child makes only system calls.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int addressDescriptor) {
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = environment;
    // The inherited variables come after the given ones, so a lookup that takes the first match,
    // as getenv does, finds the private bus's address rather than the session's.
    for (char** entry = environ; *entry != nullptr; ++entry) environmentTexts.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Read before the fork so that the child can tell if its parent died before the death signal
    // was set, in which case that signal would never come. The kernel ties the signal to the
    // thread that forked, so that thread has to outlive the bus.
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot start " + arguments[0]);
    if (child == 0) {
        // A test that dies, or is killed at its timeout, takes its bus along.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
        // dbus-daemon's complaints about its limits in a container are noise in a test's output.
        if (addressDescriptor >= 0) {
            if (::dup2(null, STDERR_FILENO) < 0) ::_exit(127);
            // dup2 onto itself would keep the close-on-exec flag.
            if (addressDescriptor == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(addressDescriptor, 3) < 0) ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// Kills and reaps one child, leaving no zombie. The guard matters because kill with -1 would
// signal every process this user may signal. An interrupted wait is repeated.
void stop(pid_t child) {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads byte by byte up to a newline, which is dropped. End of file or an error returns what has
// come so far, so a daemon that exits without printing yields an empty line.
std::string readLine(int descriptor) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(descriptor, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
    }
}

constexpr int generousMilliseconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(generousWait).count());

// A bus that stands in for the system bus: the system bus's defaults, but for the waits a busy machine would
// decide, with its policies and services.
std::string systemBusConfiguration(const std::filesystem::path& socket, const PrivateSystemdBus::Options& options) {
    std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket.string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        // A program the bus starts, and a client's handshake, take their time on a busy machine: the
        // system bus's 25 s and 30 s would decide a test there.
        "  <limit name=\"service_start_timeout\">" +
        std::to_string(generousMilliseconds) +
        "</limit>\n"
        "  <limit name=\"auth_timeout\">" +
        std::to_string(generousMilliseconds) + "</limit>\n";
    // The bus looks in these folders for the service files it starts on demand.
    for (const auto& folder : options.serviceDirectories)
        text += "  <servicedir>" + folder.string() + "</servicedir>\n";
    // In a bus policy a later matching rule overrides an earlier one. Owning names is therefore
    // denied in general and then allowed again for org.freedesktop and names below it, which the
    // mocks need.
    text +=
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <deny own=\"*\"/>\n"
        "    <allow own_prefix=\"org.freedesktop\"/>\n"
        "    <allow send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "  </policy>\n";
    // Included last, so that the rules of these files can override the defaults above, for
    // instance to let a service own its name.
    for (const auto& policy : options.policyFiles) text += "  <include>" + policy.string() + "</include>\n";
    return text + "</busconfig>\n";
}

}  // namespace

// Looks only at fixed paths and starts nothing, so a test can ask cheaply before it makes a bus.
std::optional<std::string> PrivateSystemdBus::unavailableReason() {
    if (::access(daemonProgram, X_OK) != 0) return std::string("dbus-daemon is not installed (package dbus)");
    if (::access(pythonProgram, X_OK) != 0 || ::access(dbusmockModule, R_OK) != 0) {
        return std::string("python3-dbusmock is not installed");
    }
    return std::nullopt;
}

PrivateSystemdBus::PrivateSystemdBus(const Options& options) {
    // Qt keeps connections by name for the whole process, so two buses with one name would share a
    // connection. The counter gives each object its own.
    static std::atomic<int> count{0};
    connectionName_ = QStringLiteral("corvagate-private-systemd-bus-%1").arg(++count);
    std::vector<std::string> daemonArguments = {daemonProgram, "--session", "--nofork", "--nopidfile",
                                                "--print-address=3"};
    // Without policies or service folders the daemon keeps the stock session configuration. With
    // either, a configuration is written and its option takes the place of "--session" in the
    // arguments.
    if (!options.policyFiles.empty() || !options.serviceDirectories.empty()) {
        configurationDirectory_ = std::make_unique<TemporaryDirectory>("private-system-bus");
        // The bus makes its socket writable by everyone; the directory decides who reaches it.
        if (options.otherUsersMayConnect) {
            // Execute permission alone lets others reach the socket by its path but not list the
            // directory.
            std::filesystem::permissions(configurationDirectory_->path(),
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
        }
        const auto configuration = configurationDirectory_->path() / "bus.conf";
        std::ofstream file(configuration);
        file << systemBusConfiguration(configurationDirectory_->path() / "socket", options);
        // The file is still open when the daemon starts, so the text has to be flushed for the
        // daemon to read it whole.
        if (!file.flush()) throw std::runtime_error("cannot write the private bus's configuration");
        daemonArguments[1] = "--config-file=" + configuration.string();
    }
    // Close-on-exec keeps both ends out of programs started meanwhile. The daemon still gets its
    // end, because the copy made on descriptor 3 does not carry the flag.
    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    try {
        daemon_ = spawn(daemonArguments, {}, addressPipe[1]);
    } catch (...) {
        ::close(addressPipe[0]);
        ::close(addressPipe[1]);
        throw;
    }
    ::close(addressPipe[1]);
    // The parent's write end is closed before this read. Otherwise the pipe would never report end
    // of file, and a daemon that died early would leave the read hanging.
    address_ = readLine(addressPipe[0]);
    ::close(addressPipe[0]);
    if (address_.empty()) {
        stop(daemon_);
        throw std::runtime_error("dbus-daemon printed no address");
    }
    std::vector<std::string> managerArguments = {pythonProgram, "-m",         "dbusmock",
                                                 "--session",   "--template", CORVAGATE_SYSTEMD_MOCK_TEMPLATE};
    if (const char* log = ::getenv("CORVAGATE_SYSTEMD_MOCK_LOG"))
        managerArguments.insert(managerArguments.end(), {"-l", log});
    manager_ = spawn(managerArguments, {"DBUS_SESSION_BUS_ADDRESS=" + address_, "PYTHONDONTWRITEBYTECODE=1"}, -1);
    // A throw from here skips the destructor, which does not run for an unfinished object, so
    // waitForName stops both programs itself.
    waitForName(manager_, QStringLiteral("org.freedesktop.systemd1"));
}

void PrivateSystemdBus::startTemplate(const std::string& templateName, const QString& busName,
                                      const std::filesystem::path& logFile) {
    // --session only chooses which address variable the mock reads; the template's object is the same.
    templates_.push_back(
        spawn({pythonProgram, "-m", "dbusmock", "--session", "--template", templateName, "-l", logFile.string()},
              {"DBUS_SESSION_BUS_ADDRESS=" + address_, "PYTHONDONTWRITEBYTECODE=1"}, -1));
    // Passes the stored pid itself, so that a template found dead is marked in the list. A failure
    // here also stops the manager and the daemon, and the object is of no further use.
    waitForName(templates_.back(), busName);
}

void PrivateSystemdBus::waitForName(pid_t& program, const QString& busName) {
    QDBusConnection bus = connection();
    // Waits for the mock to take its name; the bound only keeps a broken set-up from hanging.
    const auto giveUp = std::chrono::steady_clock::now() + generousWait;
    while (!bus.interface()->isServiceRegistered(busName)) {
        int status = 0;
        // This call reaps an ended mock, so its pid becomes -1 and shutDown() will not signal a
        // number the system may have given to another process.
        if (::waitpid(program, &status, WNOHANG) == program) program = -1;
        if (program < 0 || std::chrono::steady_clock::now() > giveUp) {
            shutDown();
            throw std::runtime_error("the mock of " + busName.toStdString() + " did not come up on the private bus");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PrivateSystemdBus::~PrivateSystemdBus() { shutDown(); }

// Closes our connection first, then stops the mocks before the daemon they talk to. Resetting the
// pids makes a second call harmless, as when the destructor follows a failed startTemplate().
void PrivateSystemdBus::shutDown() {
    QDBusConnection::disconnectFromBus(connectionName_);
    for (const pid_t program : templates_) stop(program);
    templates_.clear();
    stop(manager_);
    stop(daemon_);
    manager_ = daemon_ = -1;
}

// The first call opens the connection; later ones get the same one back, because Qt returns an
// existing connection of that name.
QDBusConnection PrivateSystemdBus::connection() const {
    return QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName_);
}

QDBusMessage PrivateSystemdBus::mock(const QString& method, const QVariantList& arguments) const {
    return mockOf(QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"), method,
                  arguments);
}

QDBusMessage PrivateSystemdBus::mockOf(const QString& busName, const QString& objectPath, const QString& method,
                                       const QVariantList& arguments) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(busName, objectPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(arguments);
    // The mock answers, however long a busy machine takes: not the library's 25 s.
    const QDBusMessage reply = connection().call(call, QDBus::Block, generousMilliseconds);
    // A timeout or a lost connection also arrives as an error reply, so it throws as well.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw std::runtime_error("mock " + method.toStdString() + ": " + reply.errorMessage().toStdString());
    }
    return reply;
}

}  // namespace corvagate::platform
