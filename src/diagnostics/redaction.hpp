// The product configuration as it goes into a debug bundle, which leaves the host: every line that
// may hold a secret is replaced.
//
// Three rules work together. The line rule looks at each live line alone: a line that mentions
// "password", "secret", "key", "token", "passphrase", "passwd", "credential" or "mnemonic" in any
// case keeps only what stands before its first "=". The line rule alone would let through what
// does not mention such a word on its own line: the lines of a multi-line string or array, every
// key of a `[keys]` table, a key written with escapes. So the text is also read as TOML, and every
// value whose key path has a part naming a secret is redacted wherever it stands; and a redacted
// line that opens a multi-line string, array or inline table takes every line up to its close
// with it.
//
// A file that does not parse (often why a bundle is made) keeps no value at all: one duplicate key
// must not leave every passphrase to the line rule. Blank lines and table headers stay unless they
// hold one of the words, written or in a part of the header's key as the parser reads it
// (`["\u006beys"]` is `[keys]`); an assignment `<key> = ...` keeps its key ("port = [REDACTED]");
// every other line, and every line inside a construct one of them opens, is "[REDACTED LINE]".
//
// Comments outside the live constructs go by the comment rule in both cases, so that a comment
// comes out the same whether the file parses or not: a secret commented out while it is rotated
// is still the secret. A comment's text follows its leading run of "#" and blanks. It is redacted
// when it names one of the words (or is an assignment whose key, as the parser reads it, names
// one), when it stands under a secret table (the last live header above it, or a commented-out
// header between that one and it, has a part naming one as the parser reads it), and when it is
// inside a construct that a redacted comment opens in its text, followed through the next
// comments' texts until it closes (blank lines pass it, a live line ends it). A redacted comment
// whose text is an assignment keeps its key ("# backup_passphrase = [REDACTED]"); any other is
// "[REDACTED LINE]".
#pragma once

#include <string>
#include <string_view>

namespace karvo::diagnostics {

// One line by the line rule: unchanged when it holds none of the words of is_secret_key (after
// full Unicode lower-casing), else the text before its first "=" and "= [REDACTED]", or
// "[REDACTED LINE]" when it has no "=".
std::string redact_config_line(std::string_view line);

// Whether a key names a secret: one of password, secret, key, token, passphrase, passwd,
// credential or mnemonic inside it, in any case.
bool is_secret_key(std::string_view key);

// The whole configuration text (valid UTF-8): split at "\n" (a "\r" before it dropped, no empty
// last line after a final "\n"), redacted by both rules (or, when it does not parse, down to its
// shape), joined with "\n" and no final newline.
std::string redact_config_text(std::string_view text);

}  // namespace karvo::diagnostics
