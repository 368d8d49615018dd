// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The figures of a benchmark run and the table that reports them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// What one round measured of one program.
struct round_figures {
    std::vector<double> startup_ms;
    // Round trips in µs, by request (pincode, passkey, confirmation).
    std::array<std::vector<double>, 3> latency_us;
    double cpu_per_call_sequential_us = 0;
    double cpu_per_call_in_flight_us = 0;
    double calls_per_second = 0;
    double peak_after_warm_up_kib = 0;
    double peak_after_all_kib = 0;
    double idle_us_per_second = 0;
};

struct program_figures {
    std::vector<round_figures> rounds;
    double stripped_bytes = 0;
};

struct run_description {
    std::string machine;
    std::string date;
    std::string method;
    std::size_t calls_for_peak = 0;
    std::size_t warm_up_calls = 0;
    std::size_t window = 0;
    double idle_seconds = 0;
    bool smoke = false;
};

// Nearest rank; 0 for no samples.
double percentile(std::vector<double> samples, double fraction);
double median(std::vector<double> samples);

// A Markdown table: figure, agent, floor, ratio, target, met or missed.
std::string report_table(const run_description& run, const program_figures& agent, const program_figures& floor);

} // namespace bench
