// The tokenizer's implementation lives here and nowhere else.
#include <jsmn.h>

#include "cloud/json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util.h"

int json_tokenize(const char *text, size_t len, jsmntok_t *tokens, unsigned count)
{
    jsmn_parser parser;
    jsmn_init(&parser);
    return jsmn_parse(&parser, text, len, tokens, count);
}

int json_token_length(const jsmntok_t *token)
{
    return token->end - token->start;
}

bool json_token_is(const char *text, const jsmntok_t *token, const char *key)
{
    size_t len = strlen(key);
    return token->type == JSMN_STRING && static_cast<size_t>(json_token_length(token)) == len &&
           memcmp(text + token->start, key, len) == 0;
}

int json_token_copy(const char *text, const jsmntok_t *token, char *out, size_t size)
{
    int len = json_token_length(token);
    size_t take = static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size - 1;
    memcpy(out, text + token->start, take);
    out[take] = '\0';
    return static_cast<size_t>(len) < size ? len : -1;
}

JsonTokens::JsonTokens()
    : tokens(
          static_cast<jsmntok_t *>(my_malloc(sizeof(jsmntok_t) * JSON_TOKEN_COUNT, "json tokens")))
{
}

JsonTokens::~JsonTokens()
{
    free(tokens);
}

int json_tokenize_object(const char *text, JsonTokens *tokens)
{
    jsmntok_t *t = tokens->tokens;
    int count = json_tokenize(text, strlen(text), t, JSON_TOKEN_COUNT);
    if (count < 0) {
        printf("Failed to parse JSON: %d\n", count);
        return -1;
    }
    printf("JSON Object Count=%d\n", count);
    if (count < 1 || t[0].type != JSMN_OBJECT) {
        puts("Object expected");
        return -1;
    }
    return count;
}

int32_t json_atoi(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}
