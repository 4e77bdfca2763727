// JSON's one-letter string escapes, shared by the hand-written JSON scanners.
#pragma once

namespace karvo {

// The character that `\<letter>` stands for (\" \\ \/ \b \f \n \r \t); '\0' for any other letter,
// `u` included.
constexpr char json_short_escape(char letter) {
    switch (letter) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

}  // namespace karvo
