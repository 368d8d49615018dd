// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace bench {

namespace {

// Turns the figures of two programs, the agent and the floor it is held against, into a Markdown
// table with a verdict per row. report_table has rows_of build the rows, where most figures become
// a median over the rounds, and then formats each row through number, ratio_text, target_text and
// verdict. Rounding happens only in that last step, so a verdict can differ from what the printed
// digits suggest. The request names share their index with round_figures::latency_us and must keep
// its order.
constexpr const char* request_names[] = {"RequestPinCode", "RequestPasskey", "RequestConfirmation"};

// How a figure is judged; `reported` has no target.
struct target {
    enum class kind { reported, ratio_at_most, ratio_at_least, floor_plus_at_most, agent_at_most };
    kind what = kind::reported;
    // A factor of the floor for the two ratio kinds, otherwise an amount in the row's own unit.
    double limit = 0;
    std::string unit;
};

struct row {
    std::string figure;
    double agent;
    double floor;
    int decimals;
    target goal;
};

std::string number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio_text(const row& r)
{
    // No quotient exists for a floor of 0, which the growth row can have; the verdict still works,
    // since it multiplies instead of dividing.
    if (r.floor <= 0)
        return "—";
    return number(r.agent / r.floor, 2) + "×";
}

std::string target_text(const target& goal)
{
    switch (goal.what) {
    case target::kind::reported:
        return "reported";
    case target::kind::ratio_at_most:
        return "≤ " + number(goal.limit, 2) + "×";
    case target::kind::ratio_at_least:
        return "≥ " + number(goal.limit, 2) + "×";
    case target::kind::floor_plus_at_most:
        return "≤ floor + " + number(goal.limit, 0) + " " + goal.unit;
    case target::kind::agent_at_most:
        return "≤ " + number(goal.limit, 0) + " " + goal.unit;
    }
    return "";
}

std::string verdict(const row& r)
{
    bool met = true;
    switch (r.goal.what) {
    case target::kind::reported:
        return "";
    case target::kind::ratio_at_most:
        // With a limit of 1.05 and a floor of 100, an agent at 104 is met and one at 106 is
        // missed.
        met = r.agent <= r.goal.limit * r.floor;
        break;
    case target::kind::ratio_at_least:
        met = r.agent >= r.goal.limit * r.floor;
        break;
    case target::kind::floor_plus_at_most:
        met = r.agent <= r.floor + r.goal.limit;
        break;
    case target::kind::agent_at_most:
        met = r.agent <= r.goal.limit;
        break;
    }
    return met ? "met" : "**missed**";
}

// The median over the rounds of one figure of each round.
double median_over_rounds(const program_figures& program, const std::function<double(const round_figures&)>& figure)
{
    std::vector<double> values;
    // One value per round, so a round with many samples weighs no more than one with few: round
    // values 10, 30 and 11 give 11.
    for (const round_figures& round : program.rounds)
        values.push_back(figure(round));
    return median(values);
}

std::vector<row> rows_of(const run_description& run, const program_figures& agent, const program_figures& floor)
{
    const auto both = [&](const std::function<double(const round_figures&)>& figure) {
        return std::pair{median_over_rounds(agent, figure), median_over_rounds(floor, figure)};
    };
    std::vector<row> rows;
    const auto add = [&rows](std::string figure, std::pair<double, double> values, int decimals, target goal) {
        rows.push_back(row{std::move(figure), values.first, values.second, decimals, std::move(goal)});
    };

    for (std::size_t r = 0; r < std::size(request_names); ++r) {
        add(std::string(request_names[r]) + " latency p50 (µs)",
            both([r](const round_figures& f) { return percentile(f.latency_us[r], 0.50); }), 1,
            {target::kind::ratio_at_most, 1.05, ""});
        // The empty target keeps the defaults, kind reported, so the row gets no verdict.
        add(std::string(request_names[r]) + " latency p99 (µs)",
            both([r](const round_figures& f) { return percentile(f.latency_us[r], 0.99); }), 1, {});
    }
    add("CPU per call, sequential (µs)", both([](const round_figures& f) { return f.cpu_per_call_sequential_us; }), 2,
        {target::kind::ratio_at_most, 1.10, ""});
    add("CPU per call, " + std::to_string(run.window) + " in flight (µs)",
        both([](const round_figures& f) { return f.cpu_per_call_in_flight_us; }), 2,
        {target::kind::ratio_at_most, 1.10, ""});
    add("throughput, " + std::to_string(run.window) + " in flight (calls/s)",
        both([](const round_figures& f) { return f.calls_per_second; }), 0, {target::kind::ratio_at_least, 0.95, ""});

    // Start-ups are pooled over all rounds before the median is taken, unlike the other timings,
    // so a round counts by its number of samples.
    std::vector<double> agent_startups;
    std::vector<double> floor_startups;
    for (const round_figures& f : agent.rounds)
        agent_startups.insert(agent_startups.end(), f.startup_ms.begin(), f.startup_ms.end());
    for (const round_figures& f : floor.rounds)
        floor_startups.insert(floor_startups.end(), f.startup_ms.begin(), f.startup_ms.end());
    add("start-up, exec to RegisterAgent (ms)", {median(agent_startups), median(floor_startups)}, 2,
        {target::kind::ratio_at_most, 1.10, ""});

    add("peak RSS (VmHWM) after " + std::to_string(run.calls_for_peak) + " calls (KiB)",
        both([](const round_figures& f) { return f.peak_after_all_kib; }), 0,
        {target::kind::floor_plus_at_most, 256, "KiB"});
    // Subtracted within a round, where both peaks belong together; the difference of two separate
    // medians could mix rounds.
    add("VmHWM growth after the first " + std::to_string(run.warm_up_calls) + " calls (KiB)",
        both([](const round_figures& f) { return f.peak_after_all_kib - f.peak_after_warm_up_kib; }), 0,
        {target::kind::agent_at_most, 64, "KiB"});
    add("CPU while idle for " + number(run.idle_seconds, 1) + " s (µs per s)",
        both([](const round_figures& f) { return f.idle_us_per_second; }), 1,
        {target::kind::agent_at_most, 2000, "µs/s"});
    // A size belongs to the program, not to a round, so it goes in without a median.
    add("stripped binary (bytes)", {agent.stripped_bytes, floor.stripped_bytes}, 0,
        {target::kind::ratio_at_most, 2.0, ""});
    return rows;
}

} // namespace

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Ten samples at 0.99 give ceil(9.9) = rank 10, index 9; five at 0.50 give ceil(2.5) = rank 3,
    // index 2.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    // Ranks count from 1, so a fraction of 0 must be raised to rank 1 or the subtraction would
    // wrap around.
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    // An even count averages the middle pair: 1, 2, 3, 10 has middle 2 and gives (2 + 3) / 2 =
    // 2.5.
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

std::string report_table(const run_description& run, const program_figures& agent, const program_figures& floor)
{
    // Paragraphs of their own, so that the text reads as Markdown too.
    std::string text = "Machine: " + run.machine + "; " + run.date + "\n\n" + "Method: " + run.method + "\n";
    if (run.smoke)
        text += "\nSmoke run: far too short for figures that mean anything.\n";
    // The leading newline leaves the blank line Markdown needs before a table; the sixth column,
    // without a heading, holds the verdict.
    text += "\n| figure | agent | floor | agent/floor | target | |\n|---|---:|---:|---:|---|---|\n";
    for (const row& r : rows_of(run, agent, floor)) {
        text += "| " + r.figure + " | " + number(r.agent, r.decimals) + " | " + number(r.floor, r.decimals) + " | " +
                ratio_text(r) + " | " + target_text(r.goal) + " | " + verdict(r) + " |\n";
    }
    return text;
}

} // namespace bench
