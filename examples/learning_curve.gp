# The learning curve from `linreg train ... --history costs.csv`:
#   gnuplot -e "history='costs.csv'" examples/learning_curve.gp   (writes learning_curve.png)
if (!exists("history")) history = 'costs.csv'
set terminal pngcairo size 800,500
set output 'learning_curve.png'
set datafile separator ','
set key autotitle columnhead
set logscale y
set xlabel 'iteration'
set ylabel 'cost (half the mean squared error)'
set grid
plot history using 1:2 with lines linewidth 2 title 'cost after each update'
