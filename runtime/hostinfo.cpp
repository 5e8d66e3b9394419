// Parsing and writing of the host description.
#include "runtime/hostinfo.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_parser.h"
#include "runtime/field_table.h"

namespace {

// Room for an escaped text: an escape takes at most six bytes per byte.
constexpr int ESCAPED_TEXT_SIZE = 2048;
// The feature list holds at most 1023 bytes, so its escaped form needs at most 1023 * 6 + 1 =
// 6139. The 256-byte texts need at most 255 * 6 + 1 = 1531 and fit the smaller buffer. Enlarging a
// field in HOST_INFO means checking these sizes again.
constexpr int ESCAPED_FEATURES_SIZE = 8192;

// Works in place up to the NUL. The cast to unsigned char matters: tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
void to_lower(char* s) {
    for (; *s; s++) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Benchmark results are stored positive whatever sign they came with.
template <double HOST_INFO::*field>
bool parse_benchmark(XML_PARSER& xp, HOST_INFO& h, const char* name) {
    // The field is a template argument, so one function serves the three benchmark items and the
    // table's lambdas need no captures, which lets them convert to plain function pointers. A
    // value of -2500 is stored as 2500.
    if (!xp.parse_double(name, h.*field)) return false;
    h.*field = std::fabs(h.*field);
    return true;
}

}  // namespace

// ---- OPENCL_CPU_PROP

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    // A reused record must not keep its old vendor, because a non-empty vendor is what decides
    // success at the end tag.
    clear();
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (parse_field(xp, "platform_vendor", platform_vendor)) continue;
        if (xp.tag_is("opencl_cpu_info")) {
            int rc = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (rc) return rc;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& f) const {
    f.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    opencl_prop.write_xml(f, "opencl_cpu_info");
    f.printf("</opencl_cpu_prop>\n");
}

// ---- HOST_INFO

HOST_INFO::HOST_INFO() {
    // clear_host_info resets only the count of OpenCL CPU platforms, so the constructor clears the
    // records themselves as well. The coprocessor table is emptied by its own constructor.
    clear_host_info();
    for (auto& p : opencl_cpu_prop) p.clear();
}

void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // Zeroing the count is enough to drop the platforms: write stops at the count, and parse fills
    // the records again from index 0.
    num_opencl_cpu_platforms = 0;
}

// Does not clear the record first. Items missing from the input keep their earlier values, and
// OpenCL CPU platforms are appended after those already counted.
int HOST_INFO::parse(XML_PARSER& xp, bool fixed_items_only) {
    using H = HOST_INFO;
    // Taken also with fixed_items_only.
    static const FIELD_TABLE<H> fixed = {
        {"p_fpops", [](XML_PARSER& xp, H& h) { return parse_benchmark<&H::p_fpops>(xp, h, "p_fpops"); }},
        {"p_iops", [](XML_PARSER& xp, H& h) { return parse_benchmark<&H::p_iops>(xp, h, "p_iops"); }},
        {"p_membw", [](XML_PARSER& xp, H& h) { return parse_benchmark<&H::p_membw>(xp, h, "p_membw"); }},
        FIELD_DOUBLE(H, p_calculated),
        FIELD_BOOL(H, p_vm_extensions_disabled),
        FIELD_TEXT(H, host_cpid),
    };
    static const FIELD_TABLE<H> others = {
        FIELD_INT(H, timezone),
        FIELD_TEXT(H, domain_name),
        FIELD_TEXT(H, ip_addr),
        FIELD_INT(H, p_ncpus),
        FIELD_TEXT(H, p_vendor),
        FIELD_TEXT(H, p_model),
        {"p_features",
         [](XML_PARSER& xp, H& h) {
             // Lowering happens after the value was cut to the field, so it works on the stored
             // text only.
             if (!parse_field(xp, "p_features", h.p_features)) return false;
             // VM creation searches it for flags such as "vmx" in any case.
             to_lower(h.p_features);
             return true;
         }},
        FIELD_DOUBLE(H, m_nbytes),
        FIELD_DOUBLE(H, m_cache),
        FIELD_DOUBLE(H, m_swap),
        FIELD_DOUBLE(H, d_total),
        FIELD_DOUBLE(H, d_free),
        FIELD_TEXT(H, os_name),
        FIELD_TEXT(H, os_version),
        FIELD_TEXT(H, virtualbox_version),
    };
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/host_info")) return 0;
        if (fixed.parse(xp, *this)) continue;
        // The coprocessor and platform elements are not entered as a unit here. Their children
        // simply pass through the loop as unknown items.
        if (fixed_items_only) continue;
        if (others.parse(xp, *this)) continue;
        if (xp.tag_is("coprocs")) {
            int rc = coprocs.parse(xp);
            if (rc) return rc;
            continue;
        }
        if (xp.tag_is("opencl_cpu_prop")) {
            // Platforms beyond the table are read in full and dropped.
            OPENCL_CPU_PROP prop;
            // The parse stands first in the condition so that the element is consumed even when
            // the table is full. A platform without a vendor fails to parse and is dropped too,
            // without ending the host record.
            if (prop.parse(xp) == 0 && num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                opencl_cpu_prop[num_opencl_cpu_platforms++] = prop;
            }
            continue;
        }
        // Anything else is ignored; its children come by as items in turn.
    }
    return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& f, bool include_net_info, bool include_coprocs) const {
    char pv[ESCAPED_TEXT_SIZE], pm[ESCAPED_TEXT_SIZE], pf[ESCAPED_FEATURES_SIZE];
    char osn[ESCAPED_TEXT_SIZE], osv[ESCAPED_TEXT_SIZE];
    xml_escape(p_vendor, pv, sizeof(pv));
    xml_escape(p_model, pm, sizeof(pm));
    xml_escape(p_features, pf, sizeof(pf));
    xml_escape(os_name, osn, sizeof(osn));
    xml_escape(os_version, osv, sizeof(osv));

    f.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        f.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name, ip_addr);
    }
    f.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, pv, pm, pf, p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled, m_nbytes,
        m_cache, m_swap, d_total, d_free, osn, osv);
    if (product_name[0]) {
        char pn[ESCAPED_TEXT_SIZE];
        xml_escape(product_name, pn, sizeof(pn));
        f.printf("    <product_name>%s</product_name>\n", pn);
    }
    if (mac_address[0]) {
        f.printf("    <mac_address>%s</mac_address>\n", mac_address);
    }
    if (virtualbox_version[0]) {
        char vv[ESCAPED_TEXT_SIZE];
        xml_escape(virtualbox_version, vv, sizeof(vv));
        f.printf("    <virtualbox_version>%s</virtualbox_version>\n", vv);
    }
    if (include_coprocs) coprocs.write_xml(f, /*include_request=*/false);
    for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_prop[i].write_xml(f);
    }
    f.printf("</host_info>\n");
    return 0;
}
