// The timing of one splat or view load: its steps become performance
// measures "splat-load: {file} {step}" and one console line sums them up.
export class LoadTiming {
  private readonly start = performance.now();
  private readonly steps: [string, number][] = [];
  private blocked = 0;
  private readonly notes: string[] = [];

  constructor(private readonly name: string) {}

  note(text: string): void {
    this.notes.push(text);
  }

  // Times a step run on this thread (it blocks the page).
  step<T>(name: string, run: () => T): T {
    const begin = performance.now();
    try {
      return run();
    } finally {
      this.record(name, begin, true);
    }
  }

  // Records a step that ran elsewhere (a worker, the engine's loader).
  record(name: string, begin: number, blocking = false): void {
    const end = performance.now();
    if (blocking) this.blocked += end - begin;
    this.steps.push([name, end - begin]);
    try {
      performance.measure(`splat-load: ${this.name} ${name}`, { start: begin, end });
    } catch {
      // Measures are a diagnostic only.
    }
  }

  finish(): string {
    const total = performance.now() - this.start;
    const ms = (v: number) => `${v.toFixed(1)} ms`;
    const notes = this.notes.length > 0 ? ` (${this.notes.join(", ")})` : "";
    const line =
      `[splat load] ${this.name}${notes}: UI blocked at least ${ms(this.blocked)} of ${ms(total)}` +
      this.steps.map(([step, took]) => `\n  ${step}: ${ms(took)}`).join("");
    console.info(line);
    return line;
  }
}
