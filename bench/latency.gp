# SPDX-License-Identifier: MIT
# The latency distributions of bench/run.sh:
#   gnuplot -e "datadir='RAW'; output='FILE.png'" latency.gp
# RAW/plot-have.gp, written by report.py, lists per panel the tools with data.
set terminal pngcairo size 1400,1000 font "DejaVu Sans,10"
set output output
load datadir . "/plot-have.gp"

file(figure, t) = sprintf("%s/plot-%s-%s.dat", datadir, figure, t)
name(t) = t eq "networkd" ? "systemd-networkd-wait-online" : t eq "poll" ? "polling loop" : \
    t eq "floor-glib" ? "GLib+libmnl floor" : t eq "design" ? "design floor" : t
# A panel without data says so instead of failing the whole plot.
empty = "set xrange [1:2]; set yrange [0:1]; unset logscale; set label 1 'not measured' at graph 0.5,0.5 center; plot 2 notitle; unset label 1"

set multiplot layout 2,2 title "wait-online and its peers (CLOCK\\_MONOTONIC, ms)"
set grid
set key bottom right
set ylabel "fraction of runs"

set title "1. Reaction: kernel RTM\\_NEWADDR → exit, 1 veth"
set xlabel "ms (log)"
if (strlen(have_reaction) > 0) {
    set logscale x; set yrange [0:1.02]
    plot for [t in have_reaction] file("reaction", t) using 1:2 with steps lw 2 title name(t)
} else { eval empty }

set title "2. Already online: exec → exit, 1 veth"
if (strlen(have_online) > 0) {
    set logscale x; set xrange [*:*]; set yrange [0:1.02]
    plot for [t in have_online] file("online", t) using 1:2 with steps lw 2 title name(t)
} else { eval empty }

set key top left opaque
set xlabel "links"
set ylabel "ms (log): median, min–max"
set title "4. Scale: all online, exec → exit"
if (strlen(have_scale_online) > 0) {
    set logscale xy; set xrange [0.7:1500]; set yrange [*:*]
    plot for [t in have_scale_online] file("scale-online", t) using 1:2:3:4 with yerrorlines lw 2 title name(t)
} else { eval empty }

set title "4. Scale: all in one burst, last RTM\\_NEWADDR → exit"
if (strlen(have_scale_burst) > 0) {
    set logscale xy; set xrange [0.7:1500]; set yrange [*:*]
    plot for [t in have_scale_burst] file("scale-burst", t) using 1:2:3:4 with yerrorlines lw 2 title name(t)
} else { eval empty }
unset multiplot
