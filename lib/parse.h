// Tag-line helpers, XML escaping and small edits of XML text in a buffer.
//
// Besides the pull parser (lib/xml_parser.h) the system reads and writes
// small XML fragments with plain string functions: a message or file line is
// searched for a tag and the value behind it taken (parse_str, parse_bool,
// parse_attr); values are escaped when records are written and unescaped
// when they are read; whole elements are copied line by line out of an open
// stream; and a few functions edit XML text held in a caller's buffer.
//
// Text is bytes in fixed-size char buffers whose size travels with them;
// every copy is cut to size - 1 bytes and NUL-terminated (copy_cut, in
// lib/str_util.h). Whitespace is the six ASCII whitespace characters
// (is_ascii_space, there too); bytes 0x80-0xFF are never whitespace.
// Line reads from streams use 256-byte line buffers. Failures are the codes
// of lib/error_numbers.h.
//
// No function keeps state between calls; any thread may call them on its own
// buffers and streams.
#ifndef QUERN_LIB_PARSE_H
#define QUERN_LIB_PARSE_H

#include <cstdio>
#include <string>

class MIOFILE;

// ---- Values from a line (any NUL-terminated text, often a whole message)

// Finds the first `tag` (an opening tag text such as "<soft_link>") in
// `buf`. The value starts after the first ">" at or after the tag and ends
// before the next "<"; `out` receives at most len - 1 bytes of it, stripped
// of surrounding whitespace and entity-decoded. False, with `out` untouched,
// when the tag or either delimiter is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same through a 1,024-byte buffer.
bool parse_str(const char* buf, const char* tag, std::string& out);

// `name` is the bare element name. True with value = true for "<name/>" or
// "<name />"; for "<name>" the text after it is read with strtol (base 0)
// and value = (number != 0). False when `name` is absent, when only other
// forms of it occur, or when the number is out of range.
bool parse_bool(const char* buf, const char* name, bool& value);

// `out` becomes the text between the first two double quotes after the
// first occurrence of `attr_name` (at most len - 1 bytes), or "" when
// either quote is missing.
void parse_attr(const char* buf, const char* attr_name, char* out, int len);

// Next line of a text held in memory, without its newline, into `buf` (at
// most len - 1 bytes); `in` moves behind the newline. Null when no newline
// is left. The text itself is not modified.
char* sgets(char* buf, int len, char*& in);

// ---- Trimming

// Removes leading and trailing whitespace in place; returns the new length.
int strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// ---- Escaping

// Escapes for element content: "&" -> "&amp;", "<" -> "&lt;"; bytes
// 0x80-0xFF, tab, newline and carriage return -> "&#<decimal>;"; other
// control bytes are dropped; everything else, ">" and quotes included, is
// copied. Input is dropped once the output position passes len - 8, so the
// result always fits in `len` bytes with its NUL (len >= 1).
void xml_escape(const char* in, char* out, int len);
// Bytes 0x80-0xFF -> "&#<decimal>;", all others copied; limit as above.
void non_ascii_escape(const char* in, char* out, int len);

// Decodes in place, one pass, left to right: the five named entities, and
// "&#<decimal digits>" -> one byte (value modulo 256), after which the text
// up to and including the first ";" anywhere in the rest is skipped (only
// the digits when there is none). A reference without decimal digits, the
// hexadecimal form included, yields a NUL, which ends the text. Any other
// "&" stays as it is.
void xml_unescape(char* buf);
void xml_unescape(std::string& s);

// ---- Elements from a stream positioned behind an element's opening tag

// `*out` (heap, the caller frees it) becomes "<name>\n", every line up to the
// one holding "</name>", then "</name>\n" in place of that line. 0;
// ERR_XML_PARSE at end of file; ERR_MALLOC.
int dup_element(FILE* f, const char* name, char** out);

// `*out` (heap, the caller frees it) becomes the lines before the first one
// containing `end_tag`. 0; ERR_XML_PARSE at end of file or when memory runs
// out.
int dup_element_contents(FILE* f, const char* end_tag, char** out);

// Line forms into a caller's buffer: `out` becomes the lines before the one
// holding `end_tag`, each appended only while it is shorter than the room
// left minus one. The stdio form skips a line that does not fit, reads on to
// the end tag and then returns ERR_XML_PARSE; the MIOFILE form returns
// ERR_XML_PARSE at once. Both return ERR_XML_PARSE at end of input, else 0.
int copy_element_contents(FILE* f, const char* end_tag, char* out, int len);
int copy_element_contents(MIOFILE& f, const char* end_tag, char* out, int len);

// Appends whole lines to `out` until one contains `end_tag` (0); at end of
// input logs and returns ERR_XML_PARSE.
int copy_element_contents(MIOFILE& f, const char* end_tag, std::string& out);

// Reads byte by byte, appending to `out`, until `out` ends in `end_tag`,
// which is then removed: nothing behind the tag is consumed. 0, or
// ERR_XML_PARSE at end of file.
int copy_element_contents(FILE* f, const char* end_tag, std::string& out);

// Skips the element opened on `line`: 0 when it closes on the same line or
// is self-closing; otherwise reads lines from `f` until one holds "</" + the
// text between "<" and ">" + ">" (0) or the input ends (ERR_XML_PARSE).
int skip_unrecognized(char* line, MIOFILE& f);

// Copies `in` to `out` in 1,024-byte blocks until a short block. 0, or
// ERR_FWRITE when a block is not written whole.
int copy_stream(FILE* in, FILE* out);

// Grows the heap string `p` (may be null) with realloc and appends `s`. 0,
// or ERR_MALLOC with the old string freed and `p` null.
int strcatdup(char*& p, const char* s);

// ---- Editing text in a buffer (the caller's buffer must have the room)

// Replaces the first `what` with `with`; false when there is none. The text
// behind the occurrence is carried over through a 4,096-byte buffer: at most
// 4,095 bytes of it survive.
bool str_replace(char* s, const char* what, const char* with);

// Replaces the text between the first `start` and the next `end` with `with`
// (same 4,095-byte limit on what follows). Unchanged when either is missing.
void replace_element_contents(char* s, const char* start, const char* end, const char* with);

// Removes the first `start` through the next `end`, both included. False
// when either is missing.
bool remove_element(char* s, const char* start, const char* end);

// With a <venue name="..."> element for `venue` in `prefs`: `out` becomes
// its contents. Otherwise `out` becomes `prefs` without its venue elements.
// At most len - 1 bytes either way.
void extract_venue(const char* prefs, const char* venue, char* out, int len);

#endif
