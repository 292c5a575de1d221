import { Component, type ReactNode } from "react";
import { ErrorBanner } from "./common";

interface Props {
  children: ReactNode;
  /** Any change of this value tries the children again (for instance a new application state). */
  resetKey?: unknown;
  /** When set, the children are also tried again this many milliseconds after they failed. */
  retryMs?: number;
}

interface State {
  failed: boolean;
  resetKey: unknown;
  attempt: number;
}

const failure = { code: "internal", message: "Something went wrong while showing this screen." };

/**
 * Catches a failure while its children render, so the page never goes blank:
 * it shows the failure with a "Try again" button in their place, and tries the
 * children again on its own when `resetKey` changes or `retryMs` has passed.
 */
export class Recover extends Component<Props, State> {
  state: State = { failed: false, resetKey: this.props.resetKey, attempt: 0 };
  private timer: ReturnType<typeof setTimeout> | undefined;

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey === state.resetKey ? null : { failed: false, resetKey: props.resetKey };
  }

  componentDidMount() {
    this.componentDidUpdate();
  }

  componentDidUpdate() {
    clearTimeout(this.timer);
    if (this.state.failed && this.props.retryMs !== undefined) {
      this.timer = setTimeout(this.retry, this.props.retryMs);
    }
  }

  componentWillUnmount() {
    clearTimeout(this.timer);
  }

  private retry = () => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }));

  render() {
    if (!this.state.failed) return <Attempt key={this.state.attempt}>{this.props.children}</Attempt>;
    return (
      <div className="screen login-screen">
        <div className="login-content">
          <ErrorBanner error={failure} />
          <button type="button" className="btn btn-primary btn-full" onClick={this.retry}>
            Try again
          </button>
        </div>
      </div>
    );
  }
}

/** Keyed by the attempt, so that a retry builds the children anew. */
function Attempt({ children }: { children: ReactNode }) {
  return children;
}
