// The uploaded logs on disk, <folder>/<sender>/<name>: keeps their total
// within a quota by removing the oldest first, and takes no new upload while
// the disk's free space is below a reserve, so the database beside them
// always has room to write.
//
// An upload holds its declared length from its head, which no other upload
// can then have; old logs are removed only for bytes that have arrived, so
// a length declared and never sent costs nobody a log. A folder whose last
// log goes is removed with it.
//
// Threading: the loop's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class ZLogStore {
public:
    struct Limits {
        std::int64_t quota = 4LL << 30;
        std::int64_t minFree = 512LL << 20;
    };
    // freeSpace tells the bytes free on the folder's disk (statvfs when
    // empty; tests give their own).
    ZLogStore(const std::string& folder, const Limits& limits, std::function<std::int64_t()> freeSpace = {});

    // Removes the uploads a killed service left unfinished (returns how
    // many) and counts the stored logs, oldest first.
    int scan();

    // What a file of that many bytes is counted: at least a block, so a
    // flood of tiny uploads counts.
    static std::int64_t charge(std::int64_t bytes);

    enum class Verdict { Taken, OverQuota, LowSpace };
    // Holds room for an upload of the given size; OverQuota when uploads
    // still arriving hold the rest. Removes nothing.
    Verdict reserve(std::int64_t bytes);
    // Bytes of a held upload are on disk: the oldest stored logs go while
    // they and the stored ones are over the quota.
    void arrived(std::int64_t bytes);
    // Gives back what reserve() held and what arrived() counted (the upload
    // was cut off or refused, its file removed).
    void release(std::int64_t held, std::int64_t arrived = 0);
    // The upload held with reserve(held) is stored under path, size bytes
    // (all of which arrived()).
    void stored(const std::string& path, std::int64_t held, std::int64_t size);

    // Bytes counted against the quota: stored logs and held uploads.
    std::int64_t used() const { return _stored + _held; }
    std::size_t files() const { return _files.size(); }
    // Logs removed to make room since the start.
    int expired() const { return _expired; }

private:
    struct File {
        std::string path;
        std::int64_t charge = 0;
    };
    void _removeOldest();
    void _makeRoom();

    std::string _folder;
    Limits _limits;
    std::function<std::int64_t()> _freeSpace;
    std::deque<File> _files;
    std::int64_t _stored = 0;
    std::int64_t _held = 0;
    // Bytes of uploads in progress already on disk.
    std::int64_t _arrived = 0;
    int _expired = 0;
};
