/*
 * Splits a multipart/form-data body that is already in memory into text fields and files.
 * ParseMultipart takes the boundary from the Content-Type, finds the first delimiter, then repeats
 * one step until the closing delimiter: read a header block, take the data up to the next
 * delimiter, go on behind it. The Content-Type and each part's Content-Disposition go through the
 * same parameter parser. An error at any step discards the form built so far.
 */
#include "common/websrv/multipart.hpp"

#include "common/utils/text.hpp"

#include <algorithm>
#include <optional>

namespace nv::common::websrv {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`.
// Returns the lower-cased main value; parameter names are lower-cased too.
std::optional<std::string> parseParams(std::string_view value, std::map<std::string, std::string>& params) {
    std::size_t semi = value.find(';');
    std::string main = utils::ToLowerAscii(trim(value.substr(0, semi)));
    // Each turn starts with semi at the ';' before the next parameter, as an index into value,
    // which shrinks from the front as parameters are consumed.
    while (semi != std::string_view::npos) {
        value.remove_prefix(semi + 1);
        std::string_view rest = trim(value);
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) {
            // Blanks after a last ';' end the list; other text without a '=' is an error.
            if (!trim(rest).empty()) return std::nullopt;
            break;
        }
        const std::string name = utils::ToLowerAscii(trim(rest.substr(0, eq)));
        std::string_view v = rest.substr(eq + 1);
        std::string parsed;
        std::size_t consumed = 0;
        if (!v.empty() && v.front() == '"') {
            // Starts behind the opening quote. A backslash makes the next character literal, so \"
            // does not end the value, and a ';' between the quotes is kept as text.
            std::size_t i = 1;
            for (; i < v.size() && v[i] != '"'; ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                parsed.push_back(v[i]);
            }
            if (i >= v.size()) return std::nullopt;  // unterminated quote
            consumed = i + 1;
        } else {
            consumed = std::min(v.find(';'), v.size());
            parsed = std::string(trim(v.substr(0, consumed)));
        }
        if (name.empty()) return std::nullopt;
        // A repeated parameter overwrites the earlier one.
        params[name] = parsed;
        // v is a view into value, so the pointer difference also counts the blanks that trim
        // skipped. With ` name="a"; filename="b"` v starts at 6 and consumed is 3, which makes
        // after 9, the index of the next ';'.
        const std::size_t after = static_cast<std::size_t>(v.data() - value.data()) + consumed;
        value.remove_prefix(std::min(after, value.size()));
        semi = value.find(';');
        if (semi != std::string_view::npos && !trim(value.substr(0, semi)).empty()) return std::nullopt;
    }
    return main;
}

// The last path element, for both separators, so a client name never names a folder.
std::string baseName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out(name);
    // Removed before the test for dots, so that a name which becomes ".." only without these
    // characters is emptied too.
    std::erase_if(out, [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
    if (out == "." || out == "..") out.clear();
    return out;
}

struct PartHeaders {
    std::string name, filename, contentType;
    // Set by the presence of a filename parameter, even an empty one, so a file input left blank
    // still counts as a file.
    bool isFile = false;
};

Result<PartHeaders> parseHeaders(std::string_view block) {
    PartHeaders h;
    bool disposition = false;
    while (!block.empty()) {
        std::size_t end = block.find(kCrlf);
        std::string_view line = block.substr(0, end);
        // The last line has no CRLF, because the caller cuts the block before the blank line; then
        // the whole rest is consumed and the loop ends.
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
        const std::string key = utils::ToLowerAscii(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "content-disposition") {
            std::map<std::string, std::string> params;
            auto kind = parseParams(value, params);
            if (!kind || *kind != "form-data") return Fail("multipart: malformed Content-Disposition");
            disposition = true;
            // A missing name becomes an empty string, not an error.
            h.name = params["name"];
            if (auto f = params.find("filename"); f != params.end()) {
                h.isFile = true;
                h.filename = baseName(f->second);
            }
        } else if (key == "content-type") {
            h.contentType = std::string(value);
        }
    }
    if (!disposition) return Fail("multipart: part without Content-Disposition");
    return h;
}

// The next delimiter at or after `from`: "\r\n--boundary" followed by "--", blanks or a line end.
// A longer word that merely starts like the boundary is content.
std::size_t findDelimiter(std::string_view body, const std::string& delimiter, std::size_t from) {
    for (;;) {
        const std::size_t at = body.find(delimiter, from);
        if (at == std::string_view::npos) return at;
        const std::size_t after = at + delimiter.size();
        // The body ends right behind the delimiter. It is still reported, and ParseMultipart then
        // rejects it for want of a line end.
        if (after >= body.size()) return at;
        const char c = body[after];
        if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return at;
        from = at + 1;
    }
}

}  // namespace

// An absent field and an empty one both give "". A caller that must tell them apart, or wants
// every value of a repeated field, reads Values.
std::string MultipartForm::Value(const std::string& name) const {
    auto it = Values.find(name);
    return it == Values.end() ? "" : it->second;
}

// The first file of that field in body order, or null. The pointer goes into Files, so it is valid
// only while that vector is unchanged.
const FormFile* MultipartForm::File(const std::string& name) const {
    for (const auto& f : Files)
        if (f.Field == name) return &f;
    return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
    std::map<std::string, std::string> params;
    auto kind = parseParams(contentType, params);
    if (!kind || *kind != "multipart/form-data") return Fail("request Content-Type isn't multipart/form-data");
    // Only parameter names were lower-cased. The boundary keeps its case, which matters because it
    // is compared byte for byte with the body.
    const std::string& boundary = params["boundary"];
    if (boundary.empty() || boundary.size() > 70) return Fail("no multipart boundary param in Content-Type");
    return boundary;
}

Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body, const MultipartLimits& limits) {
    auto boundary = MultipartBoundary(contentType);
    if (!boundary) return std::unexpected(boundary.error());
    const std::string dash = "--" + *boundary;
    const std::string delimiter = "\r\n" + dash;

    // The first delimiter may stand at the very start, without the CRLF before it.
    std::size_t pos;
    // Text before the first delimiter is skipped. In both cases pos ends just behind a delimiter,
    // which is what each turn of the loop starts from.
    if (body.substr(0, dash.size()) == dash) pos = dash.size();
    else if (auto at = findDelimiter(body, delimiter, 0); at != std::string_view::npos) pos = at + delimiter.size();
    else return Fail("multipart: NextPart: EOF");

    MultipartForm form;
    std::size_t parts = 0;
    for (;;) {
        std::string_view rest = body.substr(pos);
        if (rest.substr(0, 2) == "--") return form;  // closing delimiter
        // Transport padding after a delimiter, then its line end.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.substr(0, 2) != kCrlf) return Fail("multipart: malformed delimiter");
        rest.remove_prefix(2);
        // Counted after the test for the closing delimiter, so with a limit of 256 a form of
        // exactly 256 parts still passes.
        if (++parts > limits.maxParts) return Fail("multipart: too many parts");

        const std::size_t headerEnd = rest.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos || headerEnd > limits.maxHeaderBytes)
            return Fail(headerEnd == std::string_view::npos ? "multipart: NextPart: EOF" : "multipart: message too large");
        auto headers = parseHeaders(rest.substr(0, headerEnd));
        if (!headers) return std::unexpected(headers.error());
        rest.remove_prefix(headerEnd + 4);

        const std::size_t dataEnd = findDelimiter(rest, delimiter, 0);
        if (dataEnd == std::string_view::npos) return Fail("multipart: NextPart: EOF");
        // The delimiter includes the CRLF before its dashes, so that CRLF is not part of the data.
        const std::string_view data = rest.substr(0, dataEnd);
        if (headers->isFile) {
            form.Files.push_back({headers->name, headers->filename, headers->contentType, data});
        } else {
            // The limit covers text fields, which are copied into the form; files stay views and
            // have no size limit here.
            if (data.size() > limits.maxValueBytes) return Fail("multipart: message too large");
            form.Values.emplace(headers->name, std::string(data));
        }
        // Back to an offset into body. With boundary b, a 40-byte header block and the data "hi",
        // a body that opens with its delimiter gives 3 + 2 + 40 + 4 + 2 + 5 = 56, just behind the
        // second delimiter.
        pos = static_cast<std::size_t>(rest.data() - body.data()) + dataEnd + delimiter.size();
    }
}

}  // namespace nv::common::websrv
