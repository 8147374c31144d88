// Resolving a redirect's Location against the URL that answered.
#include <gtest/gtest.h>

#include <string>

#include "orla/http_message.h"

namespace {

TEST(ResolveLocationTest, ReferencesResolveLikeTheStandardsExamples) {
    // The examples of the URI standard, resolved against one base; a fragment is never sent,
    // so it is dropped.
    constexpr std::string_view base = "http://a/b/c/d;p?q";
    struct Case {
        std::string_view reference;
        std::string_view expected;
    };
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"http:g", "http:g"},
        // Beyond the standard's table: the scheme is matched in any case and given in lower
        // case; blanks around the header value are no part of it.
        {"HTTPS://a/x/../y", "https://a/y"},
        {"  /g  ", "http://a/g"},
        {"1a:b", "http://a/b/c/1a:b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orla::http::ResolveLocation(base, c.reference), c.expected) << c.reference;
    }
    // A base with no path: a relative reference is put below the root.
    EXPECT_EQ(orla::http::ResolveLocation("http://a", "g"), "http://a/g");
    EXPECT_EQ(orla::http::ResolveLocation("http://a?q", "../g"), "http://a/g");
}

}  // namespace
