// Host record: what a parse takes with and without fixed_items_only, the
// stored forms of the feature text and benchmarks, the OpenCL CPU table
// limit, and the writer's optional parts.
#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "runtime/hostinfo.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

namespace {

// The text starts after the opening host_info tag, as parse() expects. The same items feed both
// modes, so any difference between the next two tests comes from the flag alone.
const char HOST_ITEMS[] =
    "<timezone>-18000</timezone>\n"
    "<domain_name>box</domain_name>\n"
    "<host_cpid>abc123</host_cpid>\n"
    "<p_ncpus>4</p_ncpus>\n"
    "<p_features>FPU VMX SSE2 Hypervisor</p_features>\n"
    "<p_fpops>-2500000000</p_fpops>\n"
    "<p_iops>-7</p_iops>\n"
    "<p_membw>9</p_membw>\n"
    "<p_calculated>1700000000</p_calculated>\n"
    "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
    "<m_nbytes>8589934592</m_nbytes>\n"
    "<os_name>Darwin</os_name>\n"
    "<product_name>ignored</product_name>\n"
    "<coprocs><coproc><type>x</type></coproc></coprocs>\n"
    "</host_info>\n";

}  // namespace

TEST(HostInfoParse, AllItems) {
    TextParser p(HOST_ITEMS);
    HOST_INFO h;
    ASSERT_EQ(h.parse(p.xp, false), 0);
    EXPECT_EQ(h.timezone, -18000);
    EXPECT_STREQ(h.domain_name, "box");
    EXPECT_EQ(h.p_ncpus, 4);
    // Feature names are stored in lower case, whatever the case in the text.
    EXPECT_STREQ(h.p_features, "fpu vmx sse2 hypervisor");
    // Benchmarks are stored without their sign: -2500000000 becomes 2500000000, and the -7 below
    // becomes 7.
    EXPECT_DOUBLE_EQ(h.p_fpops, 2500000000.0);
    EXPECT_DOUBLE_EQ(h.p_iops, 7);
    EXPECT_DOUBLE_EQ(h.p_membw, 9);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(h.m_nbytes, 8589934592.0);
    EXPECT_STREQ(h.os_name, "Darwin");
    EXPECT_STREQ(h.product_name, "");  // written, never parsed
    // The CPU entry, which the table holds from the start, plus the one entry in the text.
    EXPECT_EQ(h.coprocs.count, 2);
}

// In this mode the host id, the benchmarks and the flag that disables VM extensions are taken. The
// other items checked here keep their initial values, and the coprocessor table keeps just its CPU
// entry.
TEST(HostInfoParse, FixedItemsOnly) {
    TextParser p(HOST_ITEMS);
    HOST_INFO h;
    ASSERT_EQ(h.parse(p.xp, true), 0);
    EXPECT_STREQ(h.host_cpid, "abc123");
    EXPECT_DOUBLE_EQ(h.p_fpops, 2500000000.0);
    EXPECT_DOUBLE_EQ(h.p_calculated, 1700000000);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.timezone, 0);
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.p_features, "");
    EXPECT_EQ(h.coprocs.count, 1);
}

TEST(HostInfoParse, LongFeatureListIsCutNotDropped) {
    // 1504 characters, chosen to exceed the field. If p_features ever grows beyond 1505 bytes,
    // this text has to grow too, or the length check below fails.
    std::string features = "VMX " + std::string(1500, 'f');
    std::string text = "<p_features>" + features + "</p_features></host_info>";
    TextParser p(text.c_str());
    HOST_INFO h;
    ASSERT_EQ(h.parse(p.xp, false), 0);
    EXPECT_EQ(strlen(h.p_features), sizeof(h.p_features) - 1);
    // Lower-casing must still be applied to a text that was cut.
    EXPECT_EQ(std::string(h.p_features, 4), "vmx ");
}

TEST(HostInfoParse, UnknownElementsAreIgnoredNotSkipped) {
    // The children of an unknown element come by as host items.
    TextParser p("<wrapper><p_ncpus>6</p_ncpus></wrapper></host_info>");
    HOST_INFO h;
    // The stray closing wrapper tag must be passed over as well. GLOBAL_PREFS differs here: it
    // skips an unknown element together with its children.
    ASSERT_EQ(h.parse(p.xp, false), 0);
    EXPECT_EQ(h.p_ncpus, 6);
}

TEST(HostInfoParse, OpenclCpuPlatformsBeyondTheTableAreDropped) {
    // This first entry has no platform_vendor, so it is dropped and uses no slot. That is why slot
    // 0 below holds v0.
    std::string text =
        "<opencl_cpu_prop><opencl_cpu_info><name>novendor</name>"
        "</opencl_cpu_info></opencl_cpu_prop>\n";
    // Two more entries than the table holds. With room for four, v0 to v3 are kept and v4 and v5
    // are dropped, and reading goes on to p_ncpus.
    for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS + 2; i++) {
        text += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) + "</platform_vendor></opencl_cpu_prop>\n";
    }
    text += "<p_ncpus>2</p_ncpus></host_info>";
    TextParser p(text.c_str());
    HOST_INFO h;
    ASSERT_EQ(h.parse(p.xp, false), 0);
    EXPECT_EQ(h.num_opencl_cpu_platforms, MAX_OPENCL_CPU_PLATFORMS);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "v0");
    EXPECT_STREQ(h.opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS - 1].platform_vendor, "v3");
    EXPECT_EQ(h.p_ncpus, 2);
}

TEST(HostInfoParse, EndOfInputIsAnError) {
    // Input may stop between items, inside a nested coprocs element, or before anything at all.
    // Each must be an error, not a short but accepted record.
    for (const char* text : {"<p_ncpus>2</p_ncpus>", "<coprocs><coproc>", ""}) {
        TextParser p(text);
        HOST_INFO h;
        EXPECT_EQ(h.parse(p.xp, false), ERR_XML_PARSE) << text;
    }
}

// Both flags are switched together. With both off, the domain name, IP address and coprocessors
// are left out, while host_cpid and the OpenCL CPU platforms stay.
TEST(HostInfoWrite, OptionalParts) {
    HOST_INFO h;
    fill_host_info(h);
    std::string full = write_to_string([&](MIOFILE& f) { h.write(f, true, true); });
    std::string bare = write_to_string([&](MIOFILE& f) { h.write(f, false, false); });
    EXPECT_EQ(full.find("<host_info>\n    <timezone>3600</timezone>\n    <domain_name>"), 0u);
    EXPECT_EQ(bare.find("<host_info>\n    <timezone>3600</timezone>\n    <host_cpid>"), 0u);
    EXPECT_EQ(bare.find("<ip_addr>"), std::string::npos);
    EXPECT_EQ(bare.find("<coprocs>"), std::string::npos);
    EXPECT_NE(bare.find("<opencl_cpu_prop>"), std::string::npos);  // not a coprocessor
    // fill_host_info() leaves product_name and mac_address empty, and an empty value produces no
    // element rather than an empty one.
    EXPECT_EQ(full.find("<product_name>"), std::string::npos);
    EXPECT_EQ(full.find("<mac_address>"), std::string::npos);

    set_text(h.product_name, "Mac & Cheese");
    set_text(h.mac_address, "00:11:22:33:44:55");
    // Emptying the version removes its element, so the expected text can run unbroken from
    // os_version to the first opencl_cpu_prop.
    h.virtualbox_version[0] = 0;
    std::string named = write_to_string([&](MIOFILE& f) { h.write(f, false, false); });
    // The ampersands in both texts must come out as &amp; or the result would not be valid XML.
    EXPECT_NE(named.find("    <os_version>Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64|libc 2.36 "
                         "&amp; co]</os_version>\n"
                         "    <product_name>Mac &amp; Cheese</product_name>\n"
                         "    <mac_address>00:11:22:33:44:55</mac_address>\n<opencl_cpu_prop>"),
              std::string::npos);
}

TEST(HostInfoClear, KeepsCoprocessors) {
    HOST_INFO h;
    fill_host_info(h);
    // The host fields are reset but the coprocessor table is left alone, so code that wants a
    // wholly empty record must clear coprocs separately.
    h.clear_host_info();
    EXPECT_STREQ(h.p_features, "");
    EXPECT_DOUBLE_EQ(h.d_free, 0);
    EXPECT_EQ(h.num_opencl_cpu_platforms, 0);
    // The CPU entry plus the four that fill_host_info() adds: NVIDIA, ATI, Intel and apple_gpu.
    EXPECT_EQ(h.coprocs.count, 5);
}
