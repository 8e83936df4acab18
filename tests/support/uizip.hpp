#pragma once
// ZIP archives for the UI package tests, written and read by Python's zipfile
// (ui_zip.py describes the layout), and folder trees to compare before and after.
#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nv::testsupport {

// The archive that the layout describes.
std::string MakeZip(const std::string& layoutJson);
// A layout of plain files, each name with its text, in this order.
std::string FilesZipLayout(const std::vector<std::pair<std::string, std::string>>& files);
// The text as a JSON string, quotes included.
std::string JsonQuote(const std::string& text);
// The entries in archive order: name, compress_type, date_time and data (as UTF-8).
boost::json::value ReadZip(const std::string& archive);

// Every file, folder and link below `dir` by its relative path: a file's content,
// "<dir>" or "-> target".
std::map<std::string, std::string> TreeOf(const std::string& dir);

}  // namespace nv::testsupport
