# Throughput against queue depth, one panel per operation and size, one line per target.
# Called by scripts/bench-e2e with:
#   datadir  folder of <panel>_<target>.dat files, each "depth ops_per_s" lines
#   panels   blank-separated panel names, "<op>_<size in bytes>"
#   targets  blank-separated target labels
#   outfile  the PNG to write
n = words(panels)
cols = (n < 3) ? n : 3
rows = int((n + cols - 1) / cols)
set terminal pngcairo size (560 * cols), (420 * rows) font ",10"
set output outfile
set multiplot layout rows, cols title "Throughput against queue depth (requests in flight per connection)"
set logscale xy 2
set xlabel "queue depth"
set ylabel "ops/s"
set format y "%.0s%c"
set grid
set key top left font ",8"
do for [i = 1:n] {
    p = word(panels, i)
    set title p noenhanced
    plot for [t in targets] (datadir . "/" . p . "_" . t . ".dat") using 1:2 \
        with linespoints title t noenhanced
}
unset multiplot
