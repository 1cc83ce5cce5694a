#pragma once

// The real file system inside a directory a test owns, with injected failures.

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/base/FileSystem.hpp"

namespace corvagate::platform {

enum class FileOperation {
    readFile,
    writeAtomically,
    createDirectories,
    exists,
    removeFile,
    removeTree,
    listDirectory,
    status,
    setMode,
    openDirectory,  // also every step of openDirectoryAt; creating one is createDirectories
    lock,
};

// The real file system inside a directory the test owns, with errors injected per operation and
// path, so that permission, read-only and full-disk failures can be tested while running as root.
// Relative paths are taken relative to the base directory. Thread-safe.
class FakeFileSystem final : public FileSystem {
public:
    using FileSystem::writeAtomically;

    explicit FakeFileSystem(std::filesystem::path baseDirectory);

    const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
    // The path as the fake uses it: relative paths resolved against the base directory.
    std::filesystem::path resolve(const std::filesystem::path& path) const;

    // From now on the operation fails with the errno value for the path and everything below it
    // (an empty path: for every path), without touching the disk. An injected `exists` reports false.
    void injectError(FileOperation operation, const std::filesystem::path& path, int errnoValue);
    void clearInjectedErrors();

    Bytes readFile(const std::filesystem::path& path, std::size_t sizeCap, std::error_code& error) override;
    std::error_code writeAtomically(const std::filesystem::path& path, std::string_view contents,
                                    mode_t mode = 0600) override;
    std::error_code createDirectories(const std::filesystem::path& path, mode_t mode = 0700) override;
    bool exists(const std::filesystem::path& path) override;
    std::error_code removeFile(const std::filesystem::path& path) override;
    std::error_code removeTree(const std::filesystem::path& path) override;
    std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path, std::error_code& error) override;
    FileStatus status(const std::filesystem::path& path, std::error_code& error) override;
    std::error_code setMode(const std::filesystem::path& path, mode_t mode) override;

    // The operations at a directory are injected by the directory's path joined with the name;
    // identityAt counts as status.
    Directory openDirectory(const std::filesystem::path& path, std::error_code& error) override;
    Directory openDirectoryAt(const Directory& parent, std::string_view name, bool create, mode_t mode,
                              std::error_code& error) override;
    FileIdentity identityAt(const Directory& directory, std::string_view name, std::error_code& error) override;
    FileContents readFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                            std::error_code& error) override;
    // Injected as readFile.
    FileContents openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                            std::error_code& error) override;
    std::error_code writeAtomicallyAt(const Directory& directory, std::string_view name, std::string_view contents,
                                      mode_t mode, Durability durability) override;
    std::error_code removeFileAt(const Directory& directory, std::string_view name) override;
    std::error_code removeTreeAt(const Directory& parent, std::string_view name, const Directory& opened) override;
    std::vector<DirectoryEntry> listDirectoryAt(const Directory& directory, std::error_code& error) override;
    std::optional<FileLock> tryLockAt(const Directory& directory, std::string_view name,
                                      std::error_code& error) override;

private:
    struct Injection {
        FileOperation operation;
        std::filesystem::path path;
        int errnoValue;
    };

    std::error_code injected(FileOperation operation, const std::filesystem::path& resolvedPath) const;

    std::filesystem::path baseDirectory_;
    LinuxFileSystem real_;
    mutable std::mutex mutex_;
    std::vector<Injection> injections_;
};

}  // namespace corvagate::platform
