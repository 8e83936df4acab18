#pragma once
// Handlers that serve files from disk. The server streams each file and answers
// ranges, HEAD and If-Modified-Since (see FileReply).
#include "common/websrv/context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nv::common::websrv {

// Serves the folder `root` below the route's "*filepath" parameter: files, and
// directory listings. A path that could leave the folder ("..", backslash, NUL) is
// answered 404.
HandlerFunc FileServer(std::string root);
// Serves one file.
HandlerFunc StaticFile(std::string path);

// `root` joined with the request's relative path, or nullopt when the path could
// leave the folder.
std::optional<std::string> JoinBelow(const std::string& root, std::string_view rel);
// The content type for a file name, by its extension.
std::string ContentTypeFor(std::string_view name);
// A Content-Disposition value for a download named `name`: the name without control
// characters, quoted, plus the RFC 6266 form filename*=UTF-8''... for non-ASCII names.
std::string AttachmentDisposition(std::string_view name);

}  // namespace nv::common::websrv
