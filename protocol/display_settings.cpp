/*
 * Parses and writes the display settings' value texts: the bezel as two bounded whole numbers, the
 * fit as a keyword, the orientation as a digit. Each parser allows blanks around the value and
 * writes its outputs only when the whole text is valid.
 */
#include "display_settings.h"

#include <cstring>

namespace {
const char *skipBlanks(const char *text) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
    ++text;
  return text;
}

// A whole number 0 ... MAX_BEZEL of plain digits (no sign, whatever the locale).
bool bezelNumber(const char *&text, int &value) {
  long number = 0;
  const char *start = text;
  while (*text >= '0' && *text <= '9') {
    number = number * 10 + (*text - '0');
    // Checked after each digit, so a long run of digits stops at the first step past MAX_BEZEL,
    // and number never overflows.
    if (number > MAX_BEZEL)
      return false;
    ++text;
  }
  if (text == start)
    return false;
  value = static_cast<int>(number);
  return true;
}

// The text is `word` with nothing but blanks around it.
bool isWord(const char *text, const char *word) {
  text = skipBlanks(text);
  size_t length = std::strlen(word);
  // A prefix match alone would accept "keeps"; requiring only blanks after the word rejects it.
  return std::strncmp(text, word, length) == 0 && *skipBlanks(text + length) == '\0';
}
} // namespace

bool parseBezel(const char *text, int &width, int &height) {
  if (!text)
    return false;
  int w, h;
  const char *at = skipBlanks(text);
  // The two numbers need at least one blank between them: "12 34" passes, "12,34" fails.
  if (!bezelNumber(at, w) || (*at != ' ' && *at != '\t'))
    return false;
  at = skipBlanks(at);
  if (!bezelNumber(at, h) || *skipBlanks(at) != '\0')
    return false;
  width = w;
  height = h;
  return true;
}

bool parseFit(const char *text, bool &keep) {
  if (text && isWord(text, "stretch")) {
    keep = false;
    return true;
  }
  if (text && isWord(text, "keep")) {
    keep = true;
    return true;
  }
  return false;
}

bool parseOrient(const char *text, bool &orient) {
  if (text && (isWord(text, "0") || isWord(text, "1"))) {
    // isWord has already checked the value, so its first non-blank character decides.
    orient = *skipBlanks(text) == '1';
    return true;
  }
  return false;
}

std::string bezelText(int width, int height) {
  return std::to_string(width) + " " + std::to_string(height);
}

const char *fitText(bool keep) { return keep ? "keep" : "stretch"; }

const char *orientText(bool orient) { return orient ? "1" : "0"; }
