// The client stand-in's record of what happened, one JSON object per line.
//
// Every event is built as a JSON_LINE (an object with its fields in the
// order they were added) and handed to EVENT_LOG::write, which appends it
// to the events file and flushes, so a test can read the file while the
// client still runs. Every line starts with "t" (seconds since the client
// started) and "event" (the kind). Main thread only.
#ifndef QUERN_STANDINS_CLIENT_EVENT_LOG_H
#define QUERN_STANDINS_CLIENT_EVENT_LOG_H

#include <cstdio>
#include <string>

// JSON string contents for `text`: quotes, backslashes and control bytes
// escaped; bytes from 0x80 up are written as \u00XX, so any input gives
// valid UTF-8 output.
std::string json_escape(const std::string& text);

class JSON_LINE {
public:
    explicit JSON_LINE(const char* event);
    JSON_LINE& add(const char* key, const std::string& value);
    JSON_LINE& add(const char* key, const char* value);
    JSON_LINE& add(const char* key, double value);
    JSON_LINE& add(const char* key, int value);
    JSON_LINE& add(const char* key, bool value);
    // `json` must already be a JSON value (an object built with str()).
    JSON_LINE& add_raw(const char* key, const std::string& json);
    // The object so far, without newline.
    std::string str() const;
    const std::string& event() const { return event_; }

private:
    std::string body_;
    std::string event_;
    bool empty_ = true;
};

class EVENT_LOG {
public:
    EVENT_LOG();
    ~EVENT_LOG();
    EVENT_LOG(const EVENT_LOG&) = delete;
    EVENT_LOG& operator=(const EVENT_LOG&) = delete;

    // Creates (truncates) `path`. Returns 0 or ERR_FOPEN.
    int open(const std::string& path);
    // Appends {"t":..., "event":..., fields...} and returns that "t", so a
    // caller can file the event's moment elsewhere too. Writes nothing when
    // not open, and returns now().
    double write(const JSON_LINE& line);
    void close();
    // Seconds since construction, the "t" of every line.
    double now() const;

private:
    FILE* f_;
    double start_;
};

#endif
