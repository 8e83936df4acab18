// Requests in, replies out: the conversion between Beast messages and the
// handlers' Request and Reply, and file replies streamed from disk.
#include "common/websrv/fileserver.hpp"
#include "common/websrv/router.hpp"
#include "common/websrv/session_internal.hpp"

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <ctime>
#include <exception>
#include <sys/stat.h>

namespace nv::common::websrv::internal {
namespace beast = boost::beast;
namespace http = beast::http;

// Only a target that starts with '/' parses; "*" or a full URL gives nullopt. The path comes back
// percent-decoded and without its query.
std::optional<std::string> TargetPath(std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    return url->path();
}

// The path is decoded but the query is not: "/a%20b?x=%31" gives Path "/a b" and RawQuery "x=%31".
std::optional<Request> ToRequest(BeastRequest& req, const std::string& remoteAddr, bool tls) {
    Request out;
    out.Method = std::string(req.method_string());
    out.Target = std::string(req.target());
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) return std::nullopt;
    out.Path = url->path();
    out.RawQuery = std::string(url->encoded_query());
    for (const auto& field : req) out.Header.emplace(std::string(field.name_string()), std::string(field.value()));
    // Moved, not copied, so req has no usable body afterwards. Its method, version and fields stay
    // intact, and MakeResponse still needs them.
    out.Body = std::move(req.body());
    out.RemoteAddr = remoteAddr;
    out.Tls = tls;
    return out;
}

Reply Unavailable() {
    Reply rep;
    rep.Status = 503;
    rep.Header.emplace("Content-Type", "text/plain; charset=utf-8");
    rep.Body = "503 Service Unavailable";
    return rep;
}

// Turns whatever escapes the handlers into a plain 500, so no exception reaches the calling
// thread.
Reply Run(const Engine& engine, Request req) {
    Context c(std::move(req));
    try {
        engine.Serve(c);
    } catch (...) {
        c.String(500, "Internal Server Error");
    }
    return std::move(c.Rep());
}

// Asks only whether the engine admits the request. nullopt means it does; otherwise the reply is
// the one left in the context, or a 500 if the check threw.
std::optional<Reply> Refusal(const Engine& engine, Request req) {
    Context c(std::move(req));
    try {
        if (engine.Admit(c)) return std::nullopt;
    } catch (...) {
        c.String(500, "Internal Server Error");
    }
    return std::move(c.Rep());
}

namespace {

// A file body that sends `length` bytes from the position it was sliced at; Beast's
// file body always sends the whole file.
class SliceFile {
public:
    bool is_open() const { return file_.is_open(); }
    void close(beast::error_code& ec) { file_.close(ec); }
    void open(const char* path, beast::file_mode mode, beast::error_code& ec) {
        file_.open(path, mode, ec);
        // The whole file's length until Slice replaces it.
        if (!ec) length_ = file_.size(ec);
    }
    std::uint64_t size(beast::error_code& ec) const {
        ec = {};
        return length_;
    }
    std::uint64_t pos(beast::error_code& ec) const { return file_.pos(ec); }
    void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(offset, ec); }
    std::size_t read(void* buf, std::size_t n, beast::error_code& ec) const { return file_.read(buf, n, ec); }
    // Beast's File concept requires it, though replies only read.
    std::size_t write(const void* buf, std::size_t n, beast::error_code& ec) { return file_.write(buf, n, ec); }

    // Moves the read position and shortens what size() reports; the file itself is unchanged.
    void Slice(std::uint64_t offset, std::uint64_t length, beast::error_code& ec) {
        file_.seek(offset, ec);
        length_ = length;
    }

private:
    beast::file file_;
    std::uint64_t length_ = 0;
};

using FileBody = http::basic_file_body<SliceFile>;

// The version and whether the connection stays open, as the reply echoes them.
struct Echo {
    unsigned version;
    bool keepAlive;
};
Echo echo(const BeastRequest& req) { return {req.version(), req.keep_alive()}; }

template <class Body>
http::response<Body> startResponse(Echo e, int status, const Headers& headers) {
    http::response<Body> res{static_cast<http::status>(status), e.version};
    // insert adds a field even if one of that name is there already, so repeated headers all go
    // out.
    for (const auto& [name, value] : headers) res.insert(name, value);
    res.keep_alive(e.keepAlive);
    return res;
}

// The headers may describe the file that could not be sent, so their Content-Type is replaced by
// that of the text.
http::response<http::string_body> textResponse(Echo e, int status, Headers headers, std::string text) {
    headers.erase("Content-Type");
    auto res = startResponse<http::string_body>(e, status, headers);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// In UTC whatever the local zone: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The inverse of httpDate, for exactly that format. Missing, malformed or trailing text gives
// nullopt, which fileResponse treats as no condition at all.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::tm tm{};
    const std::string s(text);
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

struct ByteRange {
    std::uint64_t start = 0, length = 0;
};
enum class RangeKind { Whole, Part, Unsatisfiable };

// Digits only, over the whole string: an empty string, a sign, trailing text or a value beyond 64
// bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// One range of a Range header. Several ranges, or a header that does not parse,
// get the whole file, as a server may answer.
RangeKind parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return RangeKind::Whole;
    header.remove_prefix(unit.size());
    const auto dash = header.find('-');
    if (header.find(',') != std::string_view::npos || dash == std::string_view::npos) return RangeKind::Whole;
    const std::string_view first = header.substr(0, dash), last = header.substr(dash + 1);
    // "bytes=-500" asks for the last 500 bytes: of 2000 bytes it gives start 1500 and length 500.
    // A count above the size is cut down to the whole file, still as a Part.
    if (first.empty()) {
        const auto n = number(last);
        if (!n) return RangeKind::Whole;
        if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
        out.length = std::min(*n, size);
        out.start = size - out.length;
        return RangeKind::Part;
    }
    const auto start = number(first);
    if (!start) return RangeKind::Whole;
    // The last byte's index, inclusive. For 2000 bytes "bytes=1500-" ends at 1999, and
    // "bytes=0-9999" is cut to 1999 as well.
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        const auto e = number(last);
        if (!e || *e < *start) return RangeKind::Whole;
        end = std::min(*e, end);
    }
    // Must come before the subtraction: only with start below size is end no smaller than start,
    // so the unsigned length cannot wrap.
    if (*start >= size) return RangeKind::Unsatisfiable;
    out.start = *start;
    out.length = end - *start + 1;
    return RangeKind::Part;
}

// Decides in order: 404 when there is no regular file to open, 304 when the client's copy is
// current, then the range, and last whether a body goes out. Headers are added to rep on the way,
// so the later replies carry them too.
http::message_generator fileResponse(const BeastRequest& req, Reply rep) {
    const FileReply& file = *rep.File;
    struct stat st{};
    beast::error_code ec;
    SliceFile f;
    // The type is checked before opening, so a directory or a pipe is answered 404 and never
    // opened.
    if (::stat(file.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f.open(file.Path.c_str(), beast::file_mode::scan, ec);
    if (!f.is_open()) return textResponse(echo(req), 404, rep.Header, "404 page not found");
    const std::uint64_t size = f.size(ec);

    Headers& h = rep.Header;
    h.erase("Content-Type");
    h.emplace("Content-Type", file.ContentType.empty() ? ContentTypeFor(file.Path) : file.ContentType);
    h.emplace("Last-Modified", httpDate(st.st_mtime));
    h.emplace("Accept-Ranges", "bytes");
    if (!file.AttachmentName.empty()) h.emplace("Content-Disposition", AttachmentDisposition(file.AttachmentName));

    const bool head = req.method() == http::verb::head;
    // If-Modified-Since counts only when there is no If-None-Match. Both times are whole seconds,
    // so a client that sends back our Last-Modified gets 304 until the file's time moves past it.
    if (req.count(http::field::if_none_match) == 0) {
        if (auto ims = parseHttpDate(req[http::field::if_modified_since]); ims && st.st_mtime <= *ims) {
            h.erase("Content-Type");
            return startResponse<http::empty_body>(echo(req), 304, h);
        }
    }

    int status = rep.Status;
    // Starts as the whole file, which is what stays when parseRange returns Whole.
    ByteRange range{0, size};
    switch (parseRange(req[http::field::range], size, range)) {
        case RangeKind::Whole:
            break;
        case RangeKind::Part:
            status = 206;
            // The end is inclusive: start 1500 and length 500 of 2000 bytes read "bytes
            // 1500-1999/2000".
            h.emplace("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                           std::to_string(range.start + range.length - 1) + "/" +
                                           std::to_string(size));
            break;
        case RangeKind::Unsatisfiable:
            h.emplace("Content-Range", "bytes */" + std::to_string(size));
            return textResponse(echo(req), 416, h, "invalid range: failed to overlap\n");
    }
    if (head) {
        auto res = startResponse<http::empty_body>(echo(req), status, h);
        // The length a GET would send, without the bytes; the file closes unread on return.
        res.content_length(range.length);
        return res;
    }
    // Before the file moves into the body, because reset takes the size from the file it is given.
    f.Slice(range.start, range.length, ec);
    if (ec) return textResponse(echo(req), 500, h, "Internal Server Error");
    auto res = startResponse<FileBody>(echo(req), status, h);
    res.body().reset(std::move(f), ec);
    res.content_length(range.length);
    return res;
}

}  // namespace

// For replies without a parsed request to echo: the caller names the version, and the connection
// is marked to close.
http::message_generator SimpleResponse(unsigned version, int status, std::string text) {
    return textResponse({version, false}, status, {}, std::move(text));
}

http::message_generator MakeResponse(const BeastRequest& req, Reply rep) {
    if (rep.File) return fileResponse(req, std::move(rep));
    auto res = startResponse<http::string_body>(echo(req), rep.Status, rep.Header);
    // These statuses go out without a body or a Content-Length, even if the handler wrote a body.
    if (bodyless(rep.Status)) return res;
    // Taken before the body is moved away. HEAD gets the same length as GET but no body.
    const std::size_t length = rep.Body.size();
    if (req.method() != http::verb::head) res.body() = std::move(rep.Body);
    res.content_length(length);
    return res;
}

}  // namespace nv::common::websrv::internal
