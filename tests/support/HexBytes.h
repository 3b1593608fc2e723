#pragma once
// Bytes written as hexadecimal pairs, for tests of wire formats.

#include <sstream>
#include <string>

// Bytes from hexadecimal pairs separated by spaces ("FF FA 2C").
inline std::string H(const std::string& hex) {
    std::istringstream in(hex);
    std::string out;
    std::string pair;
    while (in >> pair) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return out;
}
