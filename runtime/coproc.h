// Coprocessor (GPU) records of the host description.
//
// The client lists the host's GPUs inside <host_info><coprocs>...</coprocs>.
// COPROC is the part every kind shares; COPROC_NVIDIA, COPROC_ATI and
// COPROC_INTEL begin with a complete COPROC (by inheritance, so the common
// part can be sliced into the table) and add their vendor's properties.
// COPROCS holds the table: entry 0 always describes the CPU, at most
// MAX_RSC entries in all, and one typed record of each kind.
//
// All records are plain values with fixed-size text fields; they own no
// heap memory and may be copied freely. None of them is thread-safe: a
// record belongs to the thread that parses or writes it.
#ifndef QUERN_RUNTIME_COPROC_H
#define QUERN_RUNTIME_COPROC_H

class MIOFILE;
class XML_PARSER;

// Entries of the coprocessor table, the CPU entry included.
constexpr int MAX_RSC = 8;
// Devices of one kind: size of the device-number and PCI tables.
constexpr int MAX_COPROC_INSTANCES = 64;

// PCI location of one device.
struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // Called after the <pci_info> start tag; reads through </pci_info>.
    // 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
};

// OpenCL properties of one device (GPU or CPU).
struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    unsigned int vendor_id;
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    int max_clock_frequency;  // MHz
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int opencl_device_version_int;  // major * 100 + minor, derived by parse
    int opencl_driver_revision;     // revision * 100, derived by parse
    int is_used;
    int device_num;
    double peak_flops;
    double opencl_available_ram;  // bytes
    int opencl_device_index;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();
    // Reads elements until `end_tag` (for example "/coproc_opencl"), then
    // derives the version number and driver revision. 0, or ERR_XML_PARSE
    // when the input ends first.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element named `tag`; the usage fields (is_used through
    // opencl_device_index) only with `include_usage`.
    void write_xml(MIOFILE& f, const char* tag, bool include_usage = false) const;
    // major * 100 + minor of an opencl_device_version "OpenCL a.b ...";
    // leaves opencl_device_version_int unchanged for other texts.
    int get_device_version_int();
    // The number after the last "(" of opencl_device_version, times 100 and
    // rounded; 0 without one.
    int get_opencl_driver_revision();
};

// The part of a coprocessor entry common to every kind.
struct COPROC {
    char type[256];     // "CPU", "NVIDIA", "ATI", "intel_gpu" or another
    int count;          // number of devices
    double peak_flops;  // floating-point operations per second
    bool have_opencl;
    double available_ram;  // bytes
    double req_secs;       // scheduler-request values
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // Empties the record; device numbers become 0, 1, 2, ...
    void clear();
    // Generic <coproc> element, called after its start tag. 0 when a type
    // was given, else ERR_XML_PARSE (also at end of input).
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f, bool include_request) const;
    // The three scheduler-request lines.
    void write_request(MIOFILE& f) const;
};

struct COPROC_NVIDIA : public COPROC {
    bool have_cuda;
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;  // bytes
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    void clear();
    // Called after <coproc_cuda>; reads through </coproc_cuda>.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f, bool include_request) const;
    void set_peak_flops();
};

struct COPROC_ATI : public COPROC {
    bool have_cal;
    char name[256];
    char CALVersion[50];
    int version_num;  // a*10000000 + b*10000 + c of "a.b.c"
    bool amdrt_detected;
    bool atirt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    void clear();
    // Called after <coproc_ati>; reads through </coproc_ati>.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f, bool include_request) const;
    void set_peak_flops();
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    void clear();
    // Called after <coproc_intel_gpu>; reads through </coproc_intel_gpu>.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f, bool include_request) const;
    void set_peak_flops();
};

struct COPROCS {
    int count;  // used entries of `coprocs`, CPU entry included
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Leaves only the CPU entry and clears the typed records.
    void clear();
    // Called after <coprocs>; reads through </coprocs>. Elements that fail
    // to parse are dropped; so are entries beyond the table's size.
    // 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f, bool include_request) const;
    // Appends a copy of `c`. ERR_BUFFER_OVERFLOW when the table is full,
    // ERR_DUP_NAME when a non-CPU entry of the same type exists.
    int add(COPROC& c);
};

#endif
