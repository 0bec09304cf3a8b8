# Draws the closed-loop figures of one benchmark run, echo beside bridge:
#   gnuplot -e "data='DIR/scaling.dat'; output='OUT.png'; machine='...'" bench/plot.gp
# Columns of scaling.dat: tools, echo k/s, bridge k/s, echo p50 µs, echo p99 µs, bridge p50 µs,
# bridge p99 µs.
if (!exists("machine")) machine = ""
set terminal pngcairo size 1000,400 font "sans,10"
set output output
set multiplot layout 1,2 title "Relayed commands, closed loop, by tool count   ".machine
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
unset multiplot
