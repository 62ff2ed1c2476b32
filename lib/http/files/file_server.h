// Serving a read-only tree of files that lives in memory (the console that
// the executable carries). Entries have no modification time and no digest,
// so replies carry neither "Last-Modified" nor "ETag" and nothing is ever
// answered 304.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/http/server/handler.h"

namespace lib::http {

// Files by slash-separated name ("web/dist/index.html"); directories are
// implied by the names. The bytes are not owned: they live as long as the
// program (data compiled into it).
class FileSet {
public:
    FileSet() = default;
    explicit FileSet(std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {}

    // The bytes of a file, or nothing when `name` is no file of the set.
    std::optional<std::string_view> read(std::string_view name) const;
    // Whether `name` ("" for the root) is a directory of the set.
    bool isDirectory(std::string_view name) const;
    // The entries directly inside a directory, in name order; directories
    // carry a trailing "/".
    std::vector<std::string> list(std::string_view dir) const;
    // The files below `dir`, named relative to it. Fails when `dir` is no
    // directory of the set.
    Result<FileSet> sub(std::string_view dir) const;

private:
    std::map<std::string, std::string_view, std::less<>> files_;
};

// The "Content-Type" for a file name, by its extension; "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);

// One byte range of a file: `length` bytes from `start`.
struct byteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const byteRange&) const = default;
};

// The ranges a "Range" header asks of a file of `size` bytes. Nothing (no
// ranges) means the whole file; "invalid range" and "invalid range: failed
// to overlap" are the two refusals, both answered 416. The file server
// answers more than `maxRanges` ranges, or overlapping ones, with the whole
// file: many small or repeated parts would cost far more than the file.
Result<std::vector<byteRange>> parseRange(std::string_view header, std::uint64_t size);
inline constexpr std::size_t maxRanges = 16;

// A piece of a reply's body: it either points into the file set or owns
// generated text.
struct bodyPiece {
    std::string_view view;
    std::string owned;
    std::string_view bytes() const { return owned.empty() ? view : std::string_view(owned); }
};

// A multipart/byteranges body: each range of a file after a head of its
// own, then a closing line. Its pieces are made one at a time, as they are
// sent, so that a reply of many parts is never held whole.
struct multipartRanges {
    std::string_view file;
    std::vector<byteRange> ranges;
    std::string boundary;
    std::string type;  // the file's

    std::size_t pieces() const { return 2 * ranges.size() + 1; }
    bodyPiece piece(std::size_t i) const;
    std::uint64_t length() const;
};

// What the file server answers to a request, decided apart from sending.
struct fileReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<bodyPiece> body;
    // For several ranges, the body instead of `body`.
    std::optional<multipartRanges> multipart;
};

// The reply for an unescaped request path (with or without its leading "/")
// and the request's "Range" and "If-Range" headers.
fileReply decideFile(const FileSet& root, std::string_view path, std::string_view range, std::string_view ifRange,
                     std::string_view rawQuery = {});

// A handler that serves `root` by the request path: files with their type,
// length and byte ranges, directories as a listing, 404 for anything else.
Handler fileServer(FileSet root);

// Removes `prefix` from the request path before `next` sees it; a path
// without the prefix is answered 404.
Handler stripPrefix(std::string prefix, Handler next);

}  // namespace lib::http
