// The host description the client puts in <host_info>.
//
// Processor, memory, disk and operating-system data, benchmark results and
// the coprocessors. The application itself reads only `p_features` (VM
// creation looks for the hardware-virtualization flags in it); the rest is
// kept so the record can be written back unchanged.
//
// A plain value record without heap memory; one thread at a time.
#ifndef QUERN_RUNTIME_HOSTINFO_H
#define QUERN_RUNTIME_HOSTINFO_H

#include "runtime/coproc.h"

// OpenCL CPU platforms kept per host.
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;  // element <opencl_cpu_info>

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Called after <opencl_cpu_prop>; reads through </opencl_cpu_prop>.
    // 0 when a platform vendor was given, else ERR_XML_PARSE.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& f) const;
};

struct HOST_INFO {
    int timezone;  // offset from UTC as the client reports it
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // stored in lower case
    double p_fpops;         // benchmark results, never negative
    double p_iops;
    double p_membw;
    double p_calculated;  // time of the benchmarks
    bool p_vm_extensions_disabled;
    double m_nbytes;  // bytes
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written, never parsed
    char mac_address[256];   // written, never parsed
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // Clears every field and the OpenCL CPU records.
    HOST_INFO();
    // Empties texts and zeroes numbers; `coprocs` is left as it is.
    void clear_host_info();
    // Called after the <host_info> start tag; reads through </host_info>.
    // With `fixed_items_only`, only the benchmark items and host_cpid are
    // taken. 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp, bool fixed_items_only);
    // Writes the whole <host_info> element; returns 0.
    int write(MIOFILE& f, bool include_net_info, bool include_coprocs) const;
};

#endif
