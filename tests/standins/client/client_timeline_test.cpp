// The timeline picture stays valid XML and draws what was open at the end.
// Its marks against a real run's events: quern_client_ptest.
#include "standins/client/timeline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills TIMELINE objects by hand, closes them and checks the text that timeline_svg makes of them.
// Closing comes before drawing, because it gives a suspension that is still open its end. The
// counting helper serves to check that group tags balance.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(Timeline, ASuspensionStillOpenAtTheEndReachesTheEdge) {
    TIMELINE tl;
    tl.suspend(2);
    tl.suspend(3);  // already suspended: the same interval
    tl.close(5);
    ASSERT_EQ(tl.suspensions.size(), 1u);
    std::string svg = timeline_svg(tl, "t");
    // The interval starts at the first suspend and ends at the time given to close.
    EXPECT_NE(svg.find("class=\"suspended\" data-from=\"2.000\" data-to=\"5.000\""), std::string::npos) << svg;
    EXPECT_EQ(svg.find("width=\"-"), std::string::npos) << svg;
}

TEST(Timeline, TextIsEscapedAndMarksCarryTheirEventTimes) {
    TIMELINE tl;
    // XML 1.0 forbids the control character at the end even in escaped form; the expected title
    // has a space in its place.
    tl.trickles.push_back({1.25, 1, "trickle-up 'a<b & c>\"d\"'\x01"});
    tl.restarts.push_back({2.5, 2, "restart: run 2"});
    tl.close(4);
    std::string svg = timeline_svg(tl, "res<1> & \"x\"");
    EXPECT_NE(svg.find("<title>res&lt;1&gt; &amp; &quot;x&quot;</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("trickle-up 'a&lt;b &amp; c&gt;&quot;d&quot;' </title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("class=\"trickle\" data-t=\"1.250\" data-run=\"1\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"restart\" data-t=\"2.500\" data-run=\"2\""), std::string::npos);
    EXPECT_EQ(count(svg, "<g "), count(svg, "</g>"));
    // Seven is the length of the closing tag with its newline, so nothing may follow it.
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

}  // namespace
