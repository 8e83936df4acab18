/*
 * Builds and reads ZIP archives by handing files in a temporary folder to a Python script, and
 * snapshots folder trees into maps. MakeZip and ReadZip both go through runZipTool, which passes
 * the arguments on and returns what the script left in its output file.
 */
#include "uizip.hpp"

#include "process.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nv::testsupport {
namespace {

namespace fs = std::filesystem;

// Needs NV_SOURCE_DIR to find the script. The same output file serves as the result on success and
// as the error text when the exit code is not 0.
std::string runZipTool(const std::vector<std::string>& args) {
    const char* source = std::getenv("NV_SOURCE_DIR");
    if (!source) throw std::runtime_error("NV_SOURCE_DIR is not set");
    TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(source) + "/tests/support/ui_zip.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process py(argv, dir.Path() + "/out");
    if (py.Wait() != 0) throw std::runtime_error("ui_zip.py " + args.at(0) + ": " + ReadFile(dir.Path() + "/out"));
    return ReadFile(dir.Path() + "/out");
}

}  // namespace

std::string MakeZip(const std::string& layoutJson) {
    TempDir dir;
    WriteFile(dir.Path() + "/layout.json", layoutJson);
    runZipTool({"make", dir.Path() + "/out.zip", dir.Path() + "/layout.json"});
    return ReadFile(dir.Path() + "/out.zip");
}

std::string JsonQuote(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// One file "a.js" with text "x" gives {"entries":[{"name":"a.js","text":"x"}]}, and no files give
// an empty list. Names and texts are quoted, so quotes or newlines in them keep the JSON valid.
std::string FilesZipLayout(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string entries;
    for (const auto& [name, text] : files)
        entries += (entries.empty() ? "" : ",") + std::string(R"({"name":)") + JsonQuote(name) + R"(,"text":)" +
                   JsonQuote(text) + "}";
    return R"({"entries":[)" + entries + "]}";
}

boost::json::value ReadZip(const std::string& archive) {
    TempDir dir;
    WriteFile(dir.Path() + "/in.zip", archive);
    return boost::json::parse(runZipTool({"read", dir.Path() + "/in.zip"}));
}

// A folder that cannot be opened gives an empty map, and an error while stepping on ends the walk
// with what was gathered so far.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise show as "<dir>".
        if (it->is_symlink()) tree[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) tree[rel] = "<dir>";
        else tree[rel] = ReadFile(it->path().string());
    }
    return tree;
}

}  // namespace nv::testsupport
