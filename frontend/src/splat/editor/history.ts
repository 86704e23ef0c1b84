// The editor's undo history: steps done in order, undone back to front; a
// new step drops the steps undone before it. "edit.canUndo" and
// "edit.canRedo" are fired whenever their answer changes.
import type { EditorEvents } from "./events";

export interface EditStep {
  name: string;
  redo(): void;
  undo(): void;
}

export class EditHistory {
  private readonly steps: EditStep[] = [];
  private done = 0;
  private said = { undo: false, redo: false };

  constructor(private readonly events: EditorEvents) {
    events.function("edit.canUndo", () => this.canUndo);
    events.function("edit.canRedo", () => this.canRedo);
  }

  get canUndo(): boolean {
    return this.done > 0;
  }
  get canRedo(): boolean {
    return this.done < this.steps.length;
  }

  // Records a step that has just been done.
  add(step: EditStep): void {
    this.steps.length = this.done;
    this.steps.push(step);
    this.done++;
    this.tell();
  }

  undo(): void {
    if (!this.canUndo) return;
    this.steps[--this.done].undo();
    this.tell();
  }

  redo(): void {
    if (!this.canRedo) return;
    this.steps[this.done++].redo();
    this.tell();
  }

  // Forgets every step (the splats they edited are gone).
  clear(): void {
    this.steps.length = 0;
    this.done = 0;
    this.tell();
  }

  // Drops the steps of `owner` (a splat that is removed) from the history.
  forget(owns: (step: EditStep) => boolean): void {
    const undone = this.steps.slice(this.done).filter((s) => !owns(s));
    const kept = this.steps.slice(0, this.done).filter((s) => !owns(s));
    this.steps.length = 0;
    this.steps.push(...kept, ...undone);
    this.done = kept.length;
    this.tell();
  }

  private tell(): void {
    if (this.said.undo !== this.canUndo) this.events.fire("edit.canUndo", (this.said.undo = this.canUndo));
    if (this.said.redo !== this.canRedo) this.events.fire("edit.canRedo", (this.said.redo = this.canRedo));
  }
}
