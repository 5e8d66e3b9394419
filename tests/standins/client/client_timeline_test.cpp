// The timeline picture stays valid XML and draws what was open at the end.
// Its marks against a real run's events: quern_client_ptest.
#include "standins/client/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The time axis speaks one unit: seconds for a short task, minutes for a
// long one, never "0 min, 200 s, 400 s, 10 min".
TEST(Timeline, TheTimeAxisHasOneUnit) {
    struct Case {
        double end;
        std::vector<std::string> labels;  // the first ones
    } cases[] = {
        {40, {">0 s<", ">5 s<", ">10 s<"}},
        {1000, {">0 min<", ">5 min<", ">10 min<", ">15 min<"}},
        {7200, {">0 min<", ">20 min<", ">120 min<"}},
        {4, {">0.0 s<", ">0.5 s<"}},
    };
    for (const Case& c : cases) {
        TIMELINE tl;
        tl.close(c.end);
        std::string svg = timeline_svg(tl, "t");
        for (const std::string& l : c.labels) EXPECT_NE(svg.find(l), std::string::npos) << c.end << " " << l;
        bool minutes = svg.find(" min</text>") != std::string::npos;
        bool seconds =
            svg.find(" s</text><line") != std::string::npos || svg.find(" s</text>\n<line") != std::string::npos;
        EXPECT_FALSE(minutes && seconds) << c.end << ": two units\n" << svg;
    }
}

// A restarted run's line starts afresh: none is drawn across the gap.
TEST(Timeline, OneLinePerRun) {
    TIMELINE tl;
    tl.fraction_done = {{1, 0.2, 1}, {2, 0.4, 1}, {4, 0.0, 2}, {5, 0.6, 2}};
    tl.close(6);
    std::string svg = timeline_svg(tl, "t");
    EXPECT_EQ(count(svg, "<polyline class=\"fraction-done\""), 2u) << svg;
    EXPECT_NE(svg.find("class=\"fraction-done\" data-run=\"2\""), std::string::npos) << svg;
    EXPECT_EQ(count(svg, "<polyline class=\"cpu-time\""), 0u) << "no points, no line";
}

}  // namespace
