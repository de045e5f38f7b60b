# The latency table of kab_e2e_bench as a plot (bench/run.sh): latency of a
# public line against the lines in the chat, each series a point at its p50
# with a bar up to its p99. Both axes are logarithmic, so equal ratios are
# equal distances. Called with datafile (results.py's latency.dat) and
# outfile (the SVG) set, and sitelines (the big site's LINES, 999 unless set).
if (!exists("sitelines")) sitelines = "999"
set terminal svg size 900,600 dynamic enhanced font "DejaVu Sans,12" background rgb "white"
set output outfile
set title "A public line until it is on the last other line (point: p50, bar: up to p99)"
set xlabel "lines in the chat"
set ylabel "milliseconds"
set logscale xy
set xrange [6:130]
set xtics ("8" 8, "32" 32, "100" 100)
set grid xtics ytics mytics
set key top left box opaque
set datafile missing "NaN"
# The series stand a little apart at each size, so that their bars do not hide each other.
plot datafile using ($1*0.94):2:2:3 with yerrorlines lw 2 pt 7 lc rgb "#c0392b" title "KAB, LINES = lines in the chat", \
     ''       using ($1*0.97):4:4:5 with yerrorlines lw 2 pt 5 lc rgb "#e67e22" title "KAB, LINES ".sitelines, \
     ''       using ($1*1.00):8:8:9 with yerrorlines lw 2 pt 9 lc rgb "#2471a3" title "ngircd, a process per receiver", \
     ''       using ($1*1.03):6:6:7 with yerrorlines lw 1 pt 11 dt 2 lc rgb "#5dade2" title "ngircd, one reading process", \
     ''       using ($1*1.06):10:10:11 with yerrorlines lw 2 pt 13 lc rgb "#1e8449" title "fan-out floor (files, a process per receiver)"
