import { Component, type ReactNode } from "react";
import { ru } from "../i18n/ru";
import { ErrorState } from "./States";

// A page that throws while rendering shows its error in place; the rest of
// the window keeps working.
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  override state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  override render() {
    if (this.state.error) return <ErrorState title={ru.app.pageError} message={this.state.error.message} />;
    return this.props.children;
  }
}
