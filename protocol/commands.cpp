/*
 * Turns command texts into numbers and back: atoi-like integers saturated at the int range,
 * atof-like doubles, four-digit codes, step commands and the lead of a show-preloaded command.
 */
#include "commands.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

int decimalValue(const char *text) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p)))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = (*p++ == '-');
  long long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    // Accumulation stops once the value passes INT_MAX + 1, so the long long never overflows; the
    // clamps below then saturate either sign.
    if (value <= static_cast<long long>(INT_MAX) + 1)
      value = value * 10 + (*p - '0');
  }
  if (negative)
    value = -value;
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

void formatCode(char *out, int code) {
  // Only the last four digits are kept, so 12345 gives "2345".
  std::snprintf(out, CODE_LENGTH + 1, "%04u", static_cast<unsigned>(code) % 10000u);
}

double numberValue(const char *text) { return std::strtod(text, nullptr); }

int formatStepCommand(char *out, int code, double value) {
  int n = std::snprintf(out, STEP_TEXT_SIZE, "%d %3.2f", code, value);
  if (n < 0 || n >= STEP_TEXT_SIZE) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int switchLeadMs(const char *argument) {
  if (argument == nullptr)
    return 0;
  const char *digits = argument[0] == '+' ? argument + 1 : argument;
  // A '-' or a blank after the optional '+' fails this test and gives 0.
  if (*digits < '0' || *digits > '9')
    return 0;
  int lead = decimalValue(digits);
  return lead < SWITCH_LEAD_MAX_MS ? lead : SWITCH_LEAD_MAX_MS;
}
