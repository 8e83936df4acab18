/*
 * Answers requests with files and folder listings from disk, and builds the headers that downloads
 * need. FileServer joins the route's filepath to its root, checks what lies there and then lists,
 * redirects, answers 404 or passes the path on as a FileReply; StaticFile passes on one fixed
 * path. Nothing here reads file contents: that is left to the server once the handlers have run.
 * JoinBelow, ContentTypeFor and AttachmentDisposition change no shared state and can be called on
 * their own.
 */
#include "common/websrv/fileserver.hpp"

#include "common/utils/text.hpp"
#include "common/websrv/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace nv::common::websrv {
namespace fs = std::filesystem;

// Rebuilds the path segment by segment, leaving out empty ones and ".": root "/srv" with "a//./b/"
// gives "/srv/a/b". The trailing slash is lost, so a caller that cares must look at `rel` itself.
// An empty `rel` gives the root.
std::optional<std::string> JoinBelow(const std::string& root, std::string_view rel) {
    if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return std::nullopt;
    std::string out = root;
    while (!rel.empty()) {
        const auto slash = rel.find('/');
        const std::string_view seg = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        // Only a whole segment counts, so a name like "a..b" is accepted.
        if (seg == "..") return std::nullopt;
        if (seg.empty() || seg == ".") continue;
        out += '/';
        out += seg;
    }
    return out;
}

std::string ContentTypeFor(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},   {".csv", "text/csv; charset=utf-8"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".svg", "image/svg+xml"},             {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},               {".bmp", "image/bmp"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"}, {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},                 {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},           {".zip", "application/zip"},
        {".gz", "application/gzip"},           {".tar", "application/x-tar"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".apk", "application/vnd.android.package-archive"}, {".wasm", "application/wasm"},
    };
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension. Only the
    // last extension counts, so "x.tar.gz" is gzip.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    const std::string ext = utils::ToLowerAscii(name.substr(dot));
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Builds a plain ASCII name and, if a byte is 0x80 or above, a percent-encoded one too. A UTF-8
// "é.txt" gives filename="__.txt", one underscore for each byte, and filename*=UTF-8''%C3%A9.txt.
std::string AttachmentDisposition(std::string_view name) {
    std::string plain;
    bool ascii = true;
    for (unsigned char ch : name) {
        // Dropping control characters keeps a CR or LF in the name from breaking the header.
        if (ch < 0x20 || ch == 0x7f) continue;
        if (ch >= 0x80) {
            ascii = false;
            plain += '_';
            continue;
        }
        // Escaped, a quote cannot end the quoted string early.
        if (ch == '"' || ch == '\\') plain += '\\';
        plain += static_cast<char>(ch);
    }
    std::string out = "attachment; filename=\"" + plain + "\"";
    if (!ascii) {
        std::string clean;
        for (unsigned char ch : name)
            if (ch >= 0x20 && ch != 0x7f) clean += static_cast<char>(ch);
        out += "; filename*=UTF-8''" + boost::urls::encode(clean, boost::urls::unreserved_chars);
    }
    return out;
}

namespace {

// Works character by character on the input, so the & of an entity it adds is not escaped again.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += ch;
        }
    }
    return out;
}

void listDirectory(Context& c, const std::string& dir) {
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        // An entry whose type cannot be read (a dangling link) is listed as a file.
        std::error_code typeErr;
        entries.emplace_back(e.path().filename().string(), e.is_directory(typeErr));
    }
    // A folder that cannot be opened leaves the loop without entries and sets ec.
    if (ec) return NotFound(c);
    std::sort(entries.begin(), entries.end());
    std::string body = "<pre>\n";
    for (const auto& [name, isDir] : entries) {
        const std::string suffix = isDir ? "/" : "";
        // Encoding all but unreserved characters keeps ?, # and : in a name from being read as URL
        // syntax. Folder "a b" links to "a%20b/", whose slash spares the redirect.
        body += "<a href=\"" + boost::urls::encode(name, boost::urls::unreserved_chars) + suffix + "\">" +
                htmlEscape(name) + suffix + "</a>\n";
    }
    body += "</pre>\n";
    c.Data(200, "text/html; charset=utf-8", std::move(body));
}

// Leaves ContentType empty, so it is guessed from the name.
void serveFile(Context& c, const std::string& path) {
    FileReply file;
    file.Path = path;
    c.File(std::move(file));
}

}  // namespace

HandlerFunc FileServer(std::string root) {
    return [root = std::move(root)](Context& c) {
        const std::string rel = c.Param("filepath");
        const auto path = JoinBelow(root, rel);
        std::error_code ec;
        const auto status = path ? fs::status(*path, ec) : fs::file_status();
        // A refused path and a missing file get the same answer.
        if (!path || ec || !fs::exists(status)) return NotFound(c);
        // Taken from the request's path, since JoinBelow drops the slash.
        const bool slash = !rel.empty() && rel.back() == '/';
        if (fs::is_directory(status)) {
            if (slash) return listDirectory(c, *path);
            // Relative links of the listing need the trailing slash.
            // One leading slash only: "//name/" would send the browser to the host "name".
            std::string_view target = c.Req().Target;
            while (target.starts_with("//")) target.remove_prefix(1);
            const auto q = target.find('?');
            // The slash goes before the query: "/static/img?x=1" becomes "/static/img/?x=1".
            c.SetHeader("Location", std::string(target.substr(0, q)) + "/" +
                                        std::string(q == std::string_view::npos ? "" : target.substr(q)));
            return c.Status(301);
        }
        // A slash after a file name, and things such as sockets or devices, are answered 404.
        if (slash || !fs::is_regular_file(status)) return NotFound(c);
        serveFile(c, *path);
    };
}

// No part of the request enters the path, so JoinBelow is not needed.
HandlerFunc StaticFile(std::string path) {
    return [path = std::move(path)](Context& c) { serveFile(c, path); };
}

}  // namespace nv::common::websrv
