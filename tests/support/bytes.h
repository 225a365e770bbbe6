// Test notation for byte texts: "{n}" stands for the byte with code n.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// "a=1{13}{10}" -> the bytes a = 1 CR LF.
inline std::string B(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '{') {
            std::size_t close = s.find('}', i);
            if (close != std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, close - i - 1)))));
                i = close;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Bytes outside 32..126 shown as {n}, for readable failure messages.
inline std::string show(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 32 || c > 126 || c == '{')
            out += "{" + std::to_string(c) + "}";
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace testing_support
