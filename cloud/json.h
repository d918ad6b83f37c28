// The cloud replies' JSON, read with the system's minimal tokenizer in its
// default configuration (non-strict, no parent links). json.cpp is the one
// translation unit that carries the tokenizer's implementation.
#pragma once

#include <cstddef>
#include <cstdint>

#define JSMN_HEADER
#include <jsmn.h>

// Tokenizes text into tokens[count]: the number of tokens, or the
// tokenizer's error (-1 not enough tokens, -2 invalid character,
// -3 incomplete text).
int json_tokenize(const char *text, size_t len, jsmntok_t *tokens, unsigned count);
// Tokens of one cloud reply body: 10,240 of them, a heap block of its owner.
constexpr unsigned JSON_TOKEN_COUNT = 10240;
struct JsonTokens {
    jsmntok_t *tokens;
    JsonTokens();
    ~JsonTokens();
    JsonTokens(const JsonTokens &) = delete;
    JsonTokens &operator=(const JsonTokens &) = delete;
};
// Tokenizes a body that must start with an object, printing as the cloud
// fetches do ("Failed to parse JSON: %d", "JSON Object Count=%d", "Object
// expected"): the number of tokens, or -1.
int json_tokenize_object(const char *text, JsonTokens *tokens);
// True when the token is a string whose text is exactly key.
bool json_token_is(const char *text, const jsmntok_t *token, const char *key);
// Length of the token's text.
int json_token_length(const jsmntok_t *token);
// The token's text, terminated, into out (size bytes): its length, or -1
// when it is longer than size - 1 (out then holds the first size - 1).
int json_token_copy(const char *text, const jsmntok_t *token, char *out, size_t size);
// Decimal value of a value text as atoi reads it (leading blanks, sign,
// digits; 0 when none), kept in 32 bits the way the board's atoi keeps it,
// without atoi's undefined overflow.
int32_t json_atoi(const char *text);
