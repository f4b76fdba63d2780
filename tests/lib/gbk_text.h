// UTF-8 texts as the library writes them: its Chinese texts are GBK bytes.
#pragma once

#include <iconv.h>

#include <string>

namespace zerik::test {

// Converts a UTF-8 text to GBK; empty when the conversion is not available.
inline std::string Gbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace zerik::test
