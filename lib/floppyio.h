// FloppyIO: a two-way channel of short texts between the host and software
// inside the guest, carried by a 28,672-byte image file that the VM sees as
// a floppy disk.
//
// Image layout (a wire format shared with the guest, fixed to the byte):
//
//   offset  size    meaning
//   0       14,335  host-to-guest data area
//   14,335  14,335  guest-to-host data area
//   28,670  1       host-to-guest control byte
//   28,671  1       guest-to-host control byte
//
// A data area holds a text of at most 14,334 bytes followed by NUL bytes up
// to its end (a writer always writes the whole area). A control byte is 0x01
// while its writer's message waits and 0x00 once the reader has taken it.
// Each side writes only its own "output" area and control byte; the host side
// writes the first area, the guest side (F_GUEST_SIDE) the second.
//
// Ownership: the object owns its file stream and the image's descriptor,
// which is close-on-exec: the VirtualBox tools and the VM process started
// while the channel is open never hold the image. The image file outlives
// the object.
// Threads: one thread uses a channel. The peer is another process, and the
// control bytes are the only coordination between the two.
//
// Failures are recorded by setError: the small codes below (not the system
// ERR_ codes) are returned, or thrown as FloppyIOException under F_THROW.
// This is the one class in the system that throws.
#ifndef QUERN_LIB_FLOPPYIO_H
#define QUERN_LIB_FLOPPYIO_H

#include <exception>
#include <iostream>
#include <memory>
#include <string>

// Construction flags (bits of an int).
const int F_NO_RESET = 1;     // do not fill the image with zeros after opening
const int F_NOCREATE = 2;     // open an existing image without truncating it
const int F_SYNC_WAIT = 4;    // send/receive wait for the peer
const int F_THROW = 8;        // failures throw FloppyIOException
const int F_GUEST_SIDE = 16;  // use the guest's view of the layout

// Error codes of the channel.
const int FLOPPY_ERR_IO = -1;
const int FLOPPY_ERR_TIMEOUT = -2;
const int FLOPPY_ERR_CREATE = -3;
const int FLOPPY_ERR_NOT_READY = -4;

// Geometry of the image, in bytes.
const int FLOPPY_IMAGE_SIZE = 28672;
const int FLOPPY_AREA_SIZE = 14335;
const int FLOPPY_CTRL_HOST_TO_GUEST = 28670;
const int FLOPPY_CTRL_GUEST_TO_HOST = 28671;

static_assert(2 * FLOPPY_AREA_SIZE == FLOPPY_CTRL_HOST_TO_GUEST, "control bytes follow the two data areas");
static_assert(FLOPPY_CTRL_GUEST_TO_HOST + 1 == FLOPPY_IMAGE_SIZE,
              "the guest-to-host control byte is the last byte of the image");

class FloppyIOException : public std::exception {
public:
    int err_code;
    std::string err_message;

    FloppyIOException() : err_code(0) {}
    FloppyIOException(int code, const std::string& message) : err_code(code), err_message(message) {}

    // The message, ". Error code = " and the code in decimal. Rebuilt on
    // each call; the pointer stays valid while the exception lives.
    const char* what() const noexcept override;

private:
    mutable std::string what_text;
};

class FloppyIO {
public:
    int in_offset;                          // start of the input data area
    int in_size;                            // size of the input data area
    int out_offset;                         // start of the output data area
    int out_size;                           // size of the output data area
    int ctrl_in_offset;                     // input control byte
    int ctrl_out_offset;                    // output control byte
    bool sync_wait;                         // F_SYNC_WAIT was given
    int sync_timeout;                       // seconds a synchronous wait lasts; 0 = no limit
    int error_code;                         // 0, or the code of the last failure
    std::string error_text;                 // failure messages, newest first
    bool throw_errors;                      // F_THROW was given
    std::unique_ptr<std::streambuf> file;   // owned: the image, read-write; null when it did not open
    std::unique_ptr<std::iostream> stream;  // owned, over `file`; failed when there is none
    int image_size;

    // Opens or creates the image. A failure leaves the object not ready with
    // error_code/error_text set, or throws under F_THROW.
    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();

    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // error_code is 0 and the stream is neither failed nor bad.
    bool ready();

    // Writes a message (cut to out_size - 1 bytes) and raises the output
    // control byte. Returns the bytes sent or a negative code.
    int send(std::string data);

    // Reads the input area into *data and lowers the input control byte.
    // Returns the length or a negative code; *data is untouched on failure.
    int receive(std::string* data);

    // The same through one process-wide string, returned by copy: after a
    // failed read this is the text of the last successful one.
    std::string receive();

    // Forgets recorded failures and clears the stream state.
    void clear();

    // Records a failure, newest message first, and returns code (or throws).
    int setError(int code, std::string message);

    // Fills the whole image with zeros.
    void reset();

    // Polls the byte at offset every 0.25 s until it equals value; gives up
    // with FLOPPY_ERR_TIMEOUT once `timeout` whole seconds have passed.
    int waitForSync(int offset, char value, int timeout);

private:
    bool stream_good() const;
};

#endif
