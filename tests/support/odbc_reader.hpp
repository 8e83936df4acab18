#pragma once
// How the two readers of an ODBC connection text split it into keys and values: the
// driver manager (unixODBC: a braced value ends at the first "}" that is not doubled,
// "}}" standing for "}") and FreeTDS (a braced value ends at the first "};", its content
// kept as it stands). Either reads an unbraced value up to the next ";", and a key up to
// the first "=". Header-only, for the tests and the fuzz target alike.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::testsupport {

using OdbcPairs = std::vector<std::pair<std::string, std::string>>;

enum class OdbcReader { UnixOdbc, FreeTds };

// The pairs in order, or nothing where a braced value runs on past its closing brace
// or never closes: a text we write never does either.
inline std::optional<OdbcPairs> ReadOdbcText(std::string_view text, OdbcReader reader) {
    OdbcPairs out;
    std::size_t i = 0;
    const auto skipSeparators = [&] {
        while (i < text.size() && (text[i] == ';' || text[i] == ' ' ||
                                   (reader == OdbcReader::UnixOdbc && text[i] >= '\t' && text[i] <= '\r')))
            ++i;
    };
    for (skipSeparators(); i < text.size(); skipSeparators()) {
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key(text.substr(i, eq - i));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '{') {
            ++i;
            if (reader == OdbcReader::FreeTds) {
                const std::size_t end = text.find("};", i);
                if (end == std::string_view::npos) return std::nullopt;
                value = text.substr(i, end - i);
                i = end + 1;
            } else {
                for (;; ++i) {
                    if (i >= text.size()) return std::nullopt;
                    if (text[i] != '}') {
                        value.push_back(text[i]);
                    } else if (i + 1 < text.size() && text[i + 1] == '}') {
                        value.push_back('}');
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                }
                if (i < text.size() && text[i] != ';') return std::nullopt;
            }
        } else {
            const std::size_t end = std::min(text.find(';', i), text.size());
            value = text.substr(i, end - i);
            i = end;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace nv::testsupport
