// The cloud mode reads its configuration with the system's JSON tokenizer in
// its default configuration; these are the properties it relies on.
#define JSMN_STATIC
#include <jsmn.h>

#include <cstring>

#include <gtest/gtest.h>

namespace
{

int tokenize(const char *text, jsmntok_t *tokens, unsigned count)
{
    jsmn_parser p;
    jsmn_init(&p);
    return jsmn_parse(&p, text, strlen(text), tokens, count);
}

TEST(JsonTokenizer, KindsOffsetsAndChildCounts)
{
    const char *text = R"({"id":12,"list":[1,"a"],"ok":true})";
    jsmntok_t t[16];
    ASSERT_EQ(tokenize(text, t, 16), 9);
    EXPECT_EQ(t[0].type, JSMN_OBJECT);
    EXPECT_EQ(t[0].size, 3);
    EXPECT_EQ(t[1].type, JSMN_STRING);
    EXPECT_EQ(std::string(text + t[1].start, t[1].end - t[1].start), "id");
    EXPECT_EQ(t[2].type, JSMN_PRIMITIVE);
    EXPECT_EQ(t[4].type, JSMN_ARRAY);
    EXPECT_EQ(t[4].size, 2);
}

TEST(JsonTokenizer, ErrorCodes)
{
    jsmntok_t t[2];
    EXPECT_EQ(tokenize(R"({"a":1,"b":2})", t, 2), JSMN_ERROR_NOMEM);
    EXPECT_EQ(JSMN_ERROR_NOMEM, -1);
    jsmntok_t many[8];
    EXPECT_EQ(tokenize("{\"a\":\x01}", many, 8), JSMN_ERROR_INVAL);
    EXPECT_EQ(JSMN_ERROR_INVAL, -2);
    EXPECT_EQ(tokenize(R"({"a":)", many, 8), JSMN_ERROR_PART);
    EXPECT_EQ(JSMN_ERROR_PART, -3);
}

} // namespace
