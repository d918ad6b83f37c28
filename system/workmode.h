// The work mode's identity as the work-mode file names it: the model name
// and the web root, written once at start and then read freely.
#pragma once

#include <cstddef>

#include "common/shell.h"

constexpr size_t MODEL_NAME_SIZE = 7; // "QAM330"
constexpr size_t WEB_ROOT_SIZE = 12;  // "/web/hc_web"

extern char ModelName[MODEL_NAME_SIZE];
extern char WebRoot[WEB_ROOT_SIZE];

// Parser of "cat /tmr-work-mode.ini": WorkMode, ModelName, WebRoot; an
// unknown mode ends the process with status 255.
void parse_work_mode(const ShellResult *r);
