/*
 * Checks loading a shared library at run time and looking up its symbols, down to the wording of
 * the errors, and checks that SHA-256 gives the same digest in one call or in pieces.
 */
#include <gtest/gtest.h>

#include "base/dynlib.hpp"
#include "base/sha256.hpp"

namespace karvo {
namespace {

TEST(Dynlib, MissingLibraryAndSymbolAreNamed) {
    try {
        dynlib::Library lib("libkarvo-absent.so.9");
        FAIL() << "loaded a library that does not exist";
    } catch (const dynlib::LoadError& e) {
        // rfind at position 0 matches only at the start, so the loader's own reason after the
        // prefix may vary.
        EXPECT_EQ(std::string(e.what()).rfind("cannot load libkarvo-absent.so.9: ", 0), 0u) << e.what();
    }
    dynlib::Library libc("libc.so.6");
    EXPECT_NE(libc.symbol("getpid"), nullptr);
    EXPECT_THROW(
        {
            try {
                libc.symbol("karvo_no_such_symbol");
            } catch (const dynlib::LoadError& e) {
                // The message is checked here and the error thrown on, so that EXPECT_THROW still
                // sees its type.
                EXPECT_STREQ(e.what(), "cannot load libc.so.6: missing symbol karvo_no_such_symbol");
                throw;
            }
        },
        dynlib::LoadError);
}

struct AbsentApi {
    int (*fn)() = nullptr;
};

TEST(Dynlib, AFailedTableKeepsItsError) {
    int fills = 0;
    // The callback only counts its runs: with no library loaded it must not run, on the first
    // get() or the second.
    dynlib::Table<AbsentApi> table("libkarvo-absent.so.9", [&](dynlib::Library&, AbsentApi&) { ++fills; });
    EXPECT_THROW(table.get(), dynlib::LoadError);
    EXPECT_THROW(table.get(), dynlib::LoadError);
    EXPECT_EQ(fills, 0);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces;
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace karvo
