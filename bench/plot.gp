# Draws the figures of one benchmark run, echo beside bridge:
#   gnuplot -e "data='DIR/scaling.dat'; exports='DIR/exports.dat'; output='OUT.png'; machine='...'" bench/plot.gp
# Columns of scaling.dat: tools, echo k/s, bridge k/s, echo p50 µs, echo p99 µs, bridge p50 µs,
# bridge p99 µs. Columns of exports.dat: tools, the host thread's CPU per relayed command inside
# the three exports by its CPU clock, then its time inside QRV_TryDequeueCommand,
# QRV_TryBeginCommand, QRV_EnqueueResponse and all three by the monotonic clock (wall time), in µs.
if (!exists("machine")) machine = ""
if (!exists("exports")) exports = ""
set terminal pngcairo size 1500,420 font "sans,10"
set output output
set multiplot layout 1,3 title "Relayed commands, closed loop, by tool count   ".machine
set logscale x 2
set xrange [0.8:80]
set xlabel "tools"
set grid
set key below horizontal

set title "Throughput"
set ylabel "answers per second (thousands)"
set yrange [0:*]
plot data using 1:2 with linespoints lw 2 pt 7 title "echo", \
     data using 1:3 with linespoints lw 2 pt 5 title "bridge"

set title "Round-trip latency"
set ylabel "µs (log scale)"
set logscale y
set yrange [*:*]
plot data using 1:4 with linespoints lw 2 pt 7 lc 1 title "echo p50", \
     data using 1:5 with linespoints lw 2 pt 6 lc 1 dt 2 title "echo p99", \
     data using 1:6 with linespoints lw 2 pt 5 lc 2 title "bridge p50", \
     data using 1:7 with linespoints lw 2 pt 4 lc 2 dt 2 title "bridge p99"

set title "The host thread's time inside the exports, per command"
set ylabel "µs"
unset logscale y
set yrange [0:*]
set key below horizontal maxcols 3
if (exports ne "" && system("test -s '".exports."' && echo 1") eq "1") {
  plot exports using 1:6 with linespoints lw 2 pt 7 lc 2 title "all three (wall time)", \
       exports using 1:2 with linespoints lw 2 pt 6 lc 2 dt 2 title "all three (CPU clock)", \
       exports using 1:3 with linespoints lw 1 pt 5 lc 3 title "TryDequeueCommand", \
       exports using 1:4 with linespoints lw 1 pt 9 lc 4 title "TryBeginCommand", \
       exports using 1:5 with linespoints lw 1 pt 11 lc 6 title "EnqueueResponse", \
       1 with lines lw 1 lc rgb "black" dt 3 title "goal: 1 µs"
} else {
  set label 1 "not measured in this run" at graph 0.5, graph 0.5 center
  plot [1:64] [0:1] NaN notitle
}
unset multiplot
