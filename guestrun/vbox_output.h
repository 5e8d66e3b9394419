// Reading the text VBoxManage answers with: its lines, and the value of a
// "Key:   value" line of its listings.
//
// The tool's output is read as it came through the pipe, standard error
// merged in; Windows builds end lines with "\r\n". Nothing here knows any
// command: the VM-control sources decide what a line means.

#ifndef GUESTRUN_VBOX_OUTPUT_H
#define GUESTRUN_VBOX_OUTPUT_H

#include <string>
#include <vector>

// The lines of `output`, each without its "\n" and a "\r" before it; text
// after the last line feed is a line too.
std::vector<std::string> output_lines(const std::string& output);

// True when `line` begins with `prefix`.
bool line_starts_with(const std::string& line, const char* prefix);

// The text after the first colon of `line`, without the blanks and tabs
// around it; empty when there is no colon or nothing after it.
std::string line_value(const std::string& line);

#endif
