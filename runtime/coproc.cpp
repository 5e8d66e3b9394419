// Parsing and writing of the coprocessor records.
#include "runtime/coproc.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/xml_parser.h"
#include "runtime/field_table.h"

namespace {

// Peak speed assumed when a GPU's properties give none.
constexpr double DEFAULT_GPU_PEAK_FLOPS = 5e10;
constexpr double DEFAULT_INTEL_PEAK_FLOPS = 4.5e10;
constexpr double MEGA = 1e6;

// A text of up to three blank-separated integers ("%d %d %d"); missing
// ones are 0.
bool parse_int_triple(XML_PARSER& xp, const char* name, int out[3]) {
    // One element holds all three numbers, so it is fetched as text first and split afterwards.
    char text[256];
    if (!parse_field(xp, name, text)) return false;
    // Zeroed before scanning because sscanf stores only the numbers it converts: "512 256" gives
    // 512, 256, 0. When the tag does not match, the return above leaves `out` untouched, so
    // earlier values survive.
    out[0] = out[1] = out[2] = 0;
    sscanf(text, "%d %d %d", &out[0], &out[1], &out[2]);
    return true;
}

// Devices whose PCI locations are written: `count` bounded to the table.
int pci_rows(int count) {
    // The count comes from parsed text and may be any int. A negative one yields no rows, and one
    // above the table size is cut so that the writer's loop stays inside pci_infos.
    if (count < 0) return 0;
    return count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
}

// The elements every typed coprocessor record shares.
bool parse_common(XML_PARSER& xp, COPROC& c) {
    // Built once, on the first call, and shared by every typed record. It works on the COPROC base
    // part, so a field listed here need not be repeated in the vendor tables.
    static const FIELD_TABLE<COPROC> table = {
        FIELD_INT(COPROC, count),        FIELD_DOUBLE(COPROC, peak_flops),    FIELD_DOUBLE(COPROC, available_ram),
        FIELD_DOUBLE(COPROC, req_secs),  FIELD_DOUBLE(COPROC, req_instances), FIELD_DOUBLE(COPROC, estimated_delay),
        FIELD_BOOL(COPROC, have_opencl),
    };
    // True tells parse_typed that the current element has been taken and that it must move on to
    // the next item.
    return table.parse(xp, c);
}

// Reads a typed record's elements through `end_tag`: the common ones, a
// <coproc_opencl> element, whatever `extra` takes, and the record's own
// elements in `own`; anything else is ignored. 0 at the end tag, else
// ERR_XML_PARSE at end of input or the OpenCL element's error.
template <typename T, typename Extra>
int parse_typed(XML_PARSER& xp, T& rec, const char* end_tag, const FIELD_TABLE<T>& own, Extra extra) {
    // The order of the tests matters: the end tag comes first, then the common table, the OpenCL
    // element, `extra`, and last the vendor table. An element goes to the first taker only, so a
    // name in the common table hides the same name in `own`.
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is(end_tag)) return 0;
        if (parse_common(xp, rec)) continue;
        if (xp.tag_is("coproc_opencl")) {
            // The nested parse consumes everything through </coproc_opencl>. Without it, inner
            // elements such as <name> would reach the vendor table and overwrite the record's own
            // name. A failure here ends the whole record.
            int rc = rec.opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
        if (extra(xp, rec)) continue;
        own.parse(xp, rec);
    }
    return ERR_XML_PARSE;
}

// Version numbers are built from the client's texts: one beyond int is no
// version, and `out` keeps its value.
void store_if_int(long long v, int& out) {
    // The value arrives as long long so that the caller's arithmetic is done before the range
    // check. For example, an ATI major version of 300 gives 3,000,000,000, which is above INT_MAX,
    // so the target is left alone.
    if (v >= INT_MIN && v <= INT_MAX) out = static_cast<int>(v);
}

// Peak speed from the OpenCL properties: compute units x MHz x `per_clock`.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, double per_clock) {
    // The cast comes first so that the whole product is computed in double and cannot overflow
    // int. 32 units at 1000 MHz with 16 per clock give 5.12e11. A missing unit count or clock
    // makes the result 0, which the callers replace with a default.
    return static_cast<double>(p.max_compute_units) * p.max_clock_frequency * per_clock * MEGA;
}

}  // namespace

// ---- PCI_INFO

void PCI_INFO::clear() {
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_PARSER& xp) {
    // Nothing is cleared beforehand, so an element that is absent leaves its member as it was. The
    // loop ends without success only when input runs out before </pci_info>.
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& f) const {
    f.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() {
    name[0] = 0;
    vendor[0] = 0;
    vendor_id = 0;
    available = 0;
    half_fp_config = 0;
    single_fp_config = 0;
    double_fp_config = 0;
    endian_little = 0;
    execution_capabilities = 0;
    extensions[0] = 0;
    global_mem_size = 0;
    local_mem_size = 0;
    max_clock_frequency = 0;
    max_compute_units = 0;
    opencl_platform_version[0] = 0;
    opencl_device_version[0] = 0;
    opencl_driver_version[0] = 0;
    opencl_device_version_int = 0;
    opencl_driver_revision = 0;
    is_used = 0;
    device_num = 0;
    peak_flops = 0;
    opencl_available_ram = 0;
    opencl_device_index = 0;
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    using P = OPENCL_DEVICE_PROP;
    // The table leaves out opencl_device_version_int and opencl_driver_revision: both are derived
    // from the device version text once the end tag is reached.
    static const FIELD_TABLE<P> table = {
        FIELD_TEXT(P, name),
        FIELD_TEXT(P, vendor),
        {"vendor_id",
         [](XML_PARSER& xp, P& p) {
             unsigned long long id;
             if (!xp.parse_ulonglong("vendor_id", id)) return false;
             // The cast keeps the low 32 bits, so 4294967297 becomes 1.
             p.vendor_id = static_cast<unsigned int>(id);  // kept in 32 bits
             return true;
         }},
        FIELD_INT(P, available),
        FIELD_ULL(P, half_fp_config),
        FIELD_ULL(P, single_fp_config),
        FIELD_ULL(P, double_fp_config),
        FIELD_INT(P, endian_little),
        FIELD_ULL(P, execution_capabilities),
        FIELD_TEXT(P, extensions),
        FIELD_ULL(P, global_mem_size),
        FIELD_ULL(P, local_mem_size),
        FIELD_INT(P, max_clock_frequency),
        FIELD_INT(P, max_compute_units),
        FIELD_TEXT(P, opencl_platform_version),
        FIELD_TEXT(P, opencl_device_version),
        FIELD_TEXT(P, opencl_driver_version),
        FIELD_INT(P, is_used),
        FIELD_INT(P, device_num),
        FIELD_DOUBLE(P, peak_flops),
        FIELD_DOUBLE(P, opencl_available_ram),
        FIELD_INT(P, opencl_device_index),
    };
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is(end_tag)) {
            // Both values are computed here, not when the version element is met, because elements
            // may come in any order and the text is certain to be complete only at the end tag.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        table.parse(xp, *this);
    }
    return ERR_XML_PARSE;
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    // Both numbers must be present: "OpenCL 1.2" gives 1 * 100 + 2 = 102, and "OpenCL 3.0" gives
    // 300. With any other text the stored value stays as it was, which is 0 after clear().
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        store_if_int(major * 100LL + minor, opencl_device_version_int);
    }
    return opencl_device_version_int;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    // Reset first, unlike the version number above, so a text without a usable revision yields 0
    // and not the result of an earlier call.
    opencl_driver_revision = 0;
    // The revision is taken from the device version text, after its last opening parenthesis.
    // "OpenCL 1.2 AMD-APP (1084.4)" leaves "1084.4)", which strtod reads up to the closing
    // parenthesis, and the result is 108440.
    const char* p = strrchr(opencl_device_version, '(');
    if (p) {
        char* end;
        double rev = strtod(p + 1, &end) * 100;
        // A text that is no number, or one out of range, gives no revision.
        if (end != p + 1 && std::isfinite(rev) && std::fabs(rev) < 2e9) {
            // Rounding matters because the product of a decimal fraction and 100 may land just
            // below the whole number, and plain truncation would then lose one. The 2e9 limit
            // keeps the value inside int before the cast.
            opencl_driver_revision = static_cast<int>(std::lround(rev));
        }
    }
    return opencl_driver_revision;
}

void OPENCL_DEVICE_PROP::write_xml(MIOFILE& f, const char* tag, bool include_usage) const {
    f.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%u</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%d</max_clock_frequency>\n"
        "      <max_compute_units>%d</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, vendor_id, available, half_fp_config, single_fp_config, double_fp_config, endian_little,
        execution_capabilities, extensions, global_mem_size, local_mem_size, max_clock_frequency, max_compute_units,
        opencl_platform_version, opencl_device_version, opencl_driver_version);
    // These elements are optional in the output, while parse() accepts them whenever they are
    // present. The two derived numbers are written in neither case, since a reader recomputes them
    // from the device version.
    if (include_usage) {
        f.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    f.printf("   </%s>\n", tag);
}

// ---- COPROC

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        // By default slot i stands for device i. A <device_nums> element later overwrites only the
        // slots it lists.
        device_nums[i] = i;
        pci_infos[i].clear();
    }
    opencl_prop.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[1024];
    // Clearing first makes the result depend on this element alone, even when the record is
    // reused.
    clear();
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        // A record without a type is refused even though its end tag was found, because the type
        // is what COPROCS uses to tell entries apart and to choose a writer.
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_field(xp, "type", type)) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_field(xp, "device_nums", buf)) {
            // Blank-separated device numbers, stored from the first slot on.
            const char* p = buf;
            int n = 0;
            int used;
            // %n reports how many characters were consumed and is not counted in the return value,
            // hence the comparison with 1. For "2 5" the first pass takes one character and the
            // second takes two, blank included; the third finds nothing and stops. Slots 0 and 1
            // then hold 2 and 5, and slot 2 keeps its default of 2.
            while (n < MAX_COPROC_INSTANCES && sscanf(p, "%d%n", &device_nums[n], &used) == 1) {
                p += used;
                n++;
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// The generic and vendor writers share this block, so the request elements look the same in each.
// For vendor records, parse_common reads them back.
void COPROC::write_request(MIOFILE& f) const {
    f.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

void COPROC::write_xml(MIOFILE& f, bool include_request) const {
    f.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
    if (include_request) write_request(f);
    if (have_opencl) opencl_prop.write_xml(f, "coproc_opencl");
    f.printf("</coproc>\n");
}

// ---- COPROC_NVIDIA

void COPROC_NVIDIA::clear() {
    // The base must be cleared before the type is set, because COPROC::clear() empties `type`.
    // Swapping the two would leave a record that COPROCS::write_xml no longer recognises as a
    // vendor record.
    COPROC::clear();
    snprintf(type, sizeof(type), "%s", "NVIDIA");
    have_cuda = false;
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) {
        maxThreadsDim[i] = 0;
        maxGridSize[i] = 0;
    }
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    using N = COPROC_NVIDIA;
    // maxThreadsDim and maxGridSize need their own entries because each packs three numbers into
    // one element.
    static const FIELD_TABLE<N> table = {
        FIELD_BOOL(N, have_cuda),
        FIELD_INT(N, cudaVersion),
        FIELD_INT(N, drvVersion),
        FIELD_TEXT(N, name),
        FIELD_DOUBLE(N, totalGlobalMem),
        FIELD_DOUBLE(N, sharedMemPerBlock),
        FIELD_INT(N, regsPerBlock),
        FIELD_INT(N, warpSize),
        FIELD_DOUBLE(N, memPitch),
        FIELD_INT(N, maxThreadsPerBlock),
        {"maxThreadsDim", [](XML_PARSER& xp, N& n) { return parse_int_triple(xp, "maxThreadsDim", n.maxThreadsDim); }},
        {"maxGridSize", [](XML_PARSER& xp, N& n) { return parse_int_triple(xp, "maxGridSize", n.maxGridSize); }},
        FIELD_INT(N, clockRate),
        FIELD_DOUBLE(N, totalConstMem),
        FIELD_INT(N, major),
        FIELD_INT(N, minor),
        FIELD_DOUBLE(N, textureAlignment),
        FIELD_INT(N, deviceOverlap),
        FIELD_INT(N, multiProcessorCount),
    };
    clear();
    // Captured by reference, so the position advances from one <pci_info> element to the next
    // during the same parse.
    int npci = 0;
    int rc = parse_typed(xp, *this, "/coproc_cuda", table, [&npci](XML_PARSER& xp, N& n) {
        if (!xp.tag_is("pci_info")) return false;
        // Locations beyond the table are read and dropped.
        PCI_INFO pci;
        // The element is read into a local first, so only one that was complete reaches the table.
        // Entries are stored in the order they appear. The lambda returns true even for a dropped
        // one, because its tags have already been consumed.
        if (pci.parse(xp) == 0 && npci < MAX_COPROC_INSTANCES) n.pci_infos[npci++] = pci;
        return true;
    });
    if (rc) return rc;
    // A speed or memory size given in the input wins; the fallbacks apply only to values that are
    // still 0. They must run after parse_typed, because they draw on fields that may come anywhere
    // in the element.
    if (peak_flops == 0) set_peak_flops();
    if (available_ram == 0) available_ram = totalGlobalMem;
    return 0;
}

void COPROC_NVIDIA::set_peak_flops() {
    double x;
    // The device's own clock is preferred. Without it, the estimate falls back on the OpenCL
    // properties.
    if (clockRate) {
        int cores_per_proc;
        int flops_per_clock;
        // The per-processor figures depend on the major number, and for major 2 on the minor as
        // well. For example, major 2, minor 1, a clock of 1,400,000 kHz and 7 processors give
        // 1.4e9 * 7 * 48 * 2 = 9.408e11. Major 0 and anything from 4 up use the default row.
        switch (major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                cores_per_proc = minor == 0 ? 32 : 48;
                flops_per_clock = 2;
                break;
            case 3:
                cores_per_proc = 192;
                flops_per_clock = 2;
                break;
            default:
                cores_per_proc = 128;
                flops_per_clock = 2;
                break;
        }
        // clockRate is in kHz.
        x = clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // A product of 0, as when no OpenCL properties were read either, is replaced, so peak_flops
    // always ends up positive.
    peak_flops = x > 0 ? x : DEFAULT_GPU_PEAK_FLOPS;
}

void COPROC_NVIDIA::write_xml(MIOFILE& f, bool include_request) const {
    // The type is not written, because the element name implies it: parse() gets it back from
    // clear().
    f.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda, have_opencl);
    if (include_request) write_request(f);
    f.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock, warpSize, memPitch,
        maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2], maxGridSize[0], maxGridSize[1],
        maxGridSize[2], clockRate, totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write_xml(f, "coproc_opencl");
    // PCI locations are left out of requests. Otherwise one is written per device, with the count
    // bounded by pci_rows, and parse() refills the table in the same order.
    if (!include_request) {
        for (int i = 0; i < pci_rows(count); i++) pci_infos[i].write(f);
    }
    f.printf("</coproc_cuda>\n");
}

// ---- COPROC_ATI

void COPROC_ATI::clear() {
    // The base is cleared first because it empties `type`, which the next line then sets.
    COPROC::clear();
    snprintf(type, sizeof(type), "%s", "ATI");
    have_cal = false;
    name[0] = 0;
    CALVersion[0] = 0;
    version_num = 0;
    amdrt_detected = false;
    atirt_detected = false;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = false;
    pitch_alignment = 0;
    surface_alignment = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    using A = COPROC_ATI;
    static const FIELD_TABLE<A> table = {
        FIELD_BOOL(A, have_cal),
        FIELD_TEXT(A, name),
        FIELD_TEXT(A, CALVersion),
        FIELD_BOOL(A, amdrt_detected),
        FIELD_BOOL(A, atirt_detected),
        FIELD_INT(A, target),
        FIELD_INT(A, localRAM),
        FIELD_INT(A, uncachedRemoteRAM),
        FIELD_INT(A, cachedRemoteRAM),
        FIELD_INT(A, engineClock),
        FIELD_INT(A, memoryClock),
        FIELD_INT(A, wavefrontSize),
        FIELD_INT(A, numberOfSIMD),
        {"doublePrecision",
         [](XML_PARSER& xp, A& a) {
             // The value is read as an integer, matching the %d in write_xml, and any non-zero
             // number counts as true.
             int n;
             if (!xp.parse_int("doublePrecision", n)) return false;
             a.doublePrecision = n != 0;
             return true;
         }},
        FIELD_INT(A, pitch_alignment),
        FIELD_INT(A, surface_alignment),
        FIELD_INT(A, maxResource1DWidth),
        FIELD_INT(A, maxResource2DWidth),
        FIELD_INT(A, maxResource2DHeight),
    };
    clear();
    // This record has no elements needing special handling, so the callback declines each tag and
    // lets it reach the table.
    int rc = parse_typed(xp, *this, "/coproc_ati", table, [](XML_PARSER&, A&) { return false; });
    if (rc) return rc;
    int a, b, c;
    // All three parts are required; otherwise version_num stays 0 from clear(). "1.4.1417" becomes
    // 1 * 10000000 + 4 * 10000 + 1417 = 10041417. Such numbers compare in version order as long as
    // the middle part stays below 1000 and the last below 10000.
    if (sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
        store_if_int(a * 10000000LL + b * 10000LL + c, version_num);
    }
    if (peak_flops == 0) set_peak_flops();
    // The double factor avoids int overflow: 2048 MB is already 2147483648 bytes, one more than
    // INT_MAX.
    if (available_ram == 0) available_ram = localRAM * 1048576.0;  // MB
    return 0;
}

void COPROC_ATI::set_peak_flops() {
    double x;
    // With 18 SIMD units, a wavefront size of 64 and 725 MHz, the estimate is 18 * 64 * 725 * 5 *
    // 1e6 = 4.176e12. A SIMD count of 0 means the native properties are missing, and the OpenCL
    // ones are used.
    if (numberOfSIMD) {
        // engineClock is in MHz.
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * MEGA;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : DEFAULT_GPU_PEAK_FLOPS;
}

void COPROC_ATI::write_xml(MIOFILE& f, bool include_request) const {
    f.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal, have_opencl);
    if (include_request) write_request(f);
    f.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%d</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock, memoryClock,
        wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment, surface_alignment, maxResource1DWidth,
        maxResource2DWidth, maxResource2DHeight);
    // These two flags are written as empty elements only when set. Leaving one out is enough to
    // convey false, since parse() starts from clear().
    if (atirt_detected) f.printf("    <atirt_detected/>\n");
    if (amdrt_detected) f.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(f, "coproc_opencl");
    f.printf("</coproc_ati>\n");
}

// ---- COPROC_INTEL

void COPROC_INTEL::clear() {
    COPROC::clear();
    // COPROCS::write_xml compares this exact text, so the spelling here and there must change
    // together.
    snprintf(type, sizeof(type), "%s", "intel_gpu");
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    using I = COPROC_INTEL;
    static const FIELD_TABLE<I> table = {
        FIELD_TEXT(I, name),
        FIELD_TEXT(I, version),
    };
    clear();
    int rc = parse_typed(xp, *this, "/coproc_intel_gpu", table, [](XML_PARSER&, I&) { return false; });
    if (rc) return rc;
    if (peak_flops == 0) set_peak_flops();
    // The record has no memory size of its own, so the OpenCL global memory size stands in.
    // Without OpenCL properties the result remains 0.
    if (available_ram == 0) available_ram = static_cast<double>(opencl_prop.global_mem_size);
    return 0;
}

void COPROC_INTEL::set_peak_flops() {
    // 24 compute units at 1000 MHz give 24 * 1000 * 8 * 1e6 = 1.92e11. If either figure is
    // missing, the Intel default applies, which is lower than the one for other GPUs.
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : DEFAULT_INTEL_PEAK_FLOPS;
}

void COPROC_INTEL::write_xml(MIOFILE& f, bool include_request) const {
    f.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl);
    if (include_request) write_request(f);
    f.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    if (have_opencl) opencl_prop.write_xml(f, "coproc_opencl");
    f.printf("</coproc_intel_gpu>\n");
}

// ---- COPROCS

void COPROCS::clear() {
    for (int i = 0; i < MAX_RSC; i++) coprocs[i].clear();
    // Slot 0 is reserved for the CPU and count starts at 1 to include it. That is why the loops in
    // write_xml and add begin at index 1.
    snprintf(coprocs[0].type, sizeof(coprocs[0].type), "%s", "CPU");
    count = 1;
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    // A parsed entry joins the table while there is room; surplus elements
    // are read in full (so the stream stays in step) and dropped.
    auto append = [this](const COPROC& c) {
        // For a vendor record only the COPROC part is copied into the table. The vendor's own
        // fields remain in nvidia, ati or intel_gpu, so the two copies are separate from here on.
        if (count < MAX_RSC) coprocs[count++] = c;
    };
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/coprocs")) return 0;
        if (xp.tag_is("coproc_cuda")) {
            // A non-zero code means failure. The record is then cleared so that no half-read
            // values remain, and it gets no table entry.
            if (nvidia.parse(xp)) {
                nvidia.clear();
            } else {
                append(nvidia);
            }
            continue;
        }
        if (xp.tag_is("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                append(ati);
            }
            continue;
        }
        if (xp.tag_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                append(intel_gpu);
            }
            continue;
        }
        if (xp.tag_is("coproc")) {
            COPROC c;
            int rc = c.parse(xp);
            if (rc) {
                // An entry without a type is reported and skipped, and the loop carries on, so one
                // bad entry does not cost the others and the whole parse can still return 0.
                fprintf(stderr, "failed to parse <coproc>: %d\n", rc);
            } else {
                append(c);
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& f, bool include_request) const {
    f.printf("    <coprocs>\n");
    // The CPU in slot 0 is not written. The table sets the order and the choice of records, while
    // the second bound guards the array should count be larger than it.
    for (int i = 1; i < count && i < MAX_RSC; i++) {
        const char* type = coprocs[i].type;
        // Vendor entries are written from the separate vendor members, not from the table slot, so
        // a change made only to coprocs[i] does not show in the output. Both names lead to the
        // same record.
        if (!strcmp(type, "CUDA") || !strcmp(type, "NVIDIA")) {
            nvidia.write_xml(f, include_request);
        } else if (!strcmp(type, "ATI")) {
            ati.write_xml(f, include_request);
        } else if (!strcmp(type, "intel_gpu")) {
            intel_gpu.write_xml(f, include_request);
        } else {
            // Any other type has no vendor member, so the table entry itself is the source.
            coprocs[i].write_xml(f, include_request);
        }
    }
    f.printf("    </coprocs>\n");
}

int COPROCS::add(COPROC& c) {
    // Fullness is checked before duplicates, so a repeated type on a full table reports
    // ERR_BUFFER_OVERFLOW, not ERR_DUP_NAME. The table is unchanged in either case.
    if (count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < count; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_DUP_NAME;
    }
    // Only the table is updated. For a vendor type the caller must also fill the matching vendor
    // member, since write_xml takes its data from there.
    coprocs[count++] = c;
    return 0;
}
