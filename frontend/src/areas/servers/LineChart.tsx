// A time series drawn with uPlot: the catalog's online history and a
// hosted server's metrics. The plot is made once per series set and fed
// new data; its width follows the container.
import { useEffect, useRef } from "react";
import "./localeGuard";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

export interface Series {
  label: string;
  color: string;
  values: number[];
}

const timeFmt = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
const dayFmt = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
const numFmt = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 });

const axisColor = () => getComputedStyle(document.documentElement).getPropertyValue("--text-muted").trim() || "#97a1ae";
const gridColor = () => getComputedStyle(document.documentElement).getPropertyValue("--border").trim() || "#262d37";

export function LineChart({ times, series, height = 200, label, testId }: { times: number[]; series: Series[]; height?: number; label: string; testId?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const shape = series.map((s) => `${s.label}:${s.color}`).join("|");

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const axis = { stroke: axisColor(), grid: { stroke: gridColor(), width: 1 }, ticks: { stroke: gridColor(), width: 1 } };
    // Times and numbers in the page's own language, not uPlot's English.
    const span = (u: uPlot) => (u.scales.x?.max ?? 0) - (u.scales.x?.min ?? 0);
    const xValues = (u: uPlot, splits: number[]) =>
      splits.map((v) => (span(u) > 2 * 86400 ? dayFmt : timeFmt).format(new Date(v * 1000)));
    const yValues = (_u: uPlot, splits: number[]) => splits.map((v) => numFmt.format(v));
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height,
      legend: { show: series.length > 1 },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true } },
      axes: [{ ...axis, values: xValues }, { ...axis, size: 48, values: yValues }],
      series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color, width: 2, fill: `${s.color}22`, points: { show: false } }))],
    };
    plot.current = new uPlot(opts, [[], ...series.map(() => [])], el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: Math.max(200, el.clientWidth), height }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
    // The plot is rebuilt only when the set of series changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shape, height]);

  useEffect(() => {
    plot.current?.setData([times, ...series.map((s) => s.values)]);
  }, [times, series]);

  return <div className="servers-chart" ref={box} role="img" aria-label={label} data-testid={testId} data-points={times.length} />;
}
