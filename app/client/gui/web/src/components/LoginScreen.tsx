import { useState, type FormEvent } from "react";
import type { AppError } from "../types";
import { ErrorBanner } from "./common";
import { Logo } from "./Logo";

interface Props {
  error: AppError | null;
  busy: boolean;
  onLogin: (username: string, password: string) => void;
}

interface FieldProps {
  id: string;
  label: string;
  type: "text" | "password";
  placeholder: string;
  autoComplete: string;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

function Field({ id, label, onChange, ...input }: FieldProps) {
  return (
    <div className="form-field">
      <label htmlFor={id}>{label}</label>
      <input id={id} {...input} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function LoginScreen({ error, busy, onLogin }: Props) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const trimmed = username.trim();
  const canSubmit = !busy && trimmed !== "" && password !== "";

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSubmit) onLogin(trimmed, password);
  };

  return (
    <div className="screen login-screen">
      <div className="login-content">
        <div className="login-logo">
          <Logo />
        </div>
        <p className="login-subtitle">Sign in to your account</p>
        <ErrorBanner error={error} />
        <form className="login-form" onSubmit={submit}>
          <Field
            id="login-username"
            label="Username"
            type="text"
            placeholder="Enter your username"
            autoComplete="username"
            value={username}
            disabled={busy}
            onChange={setUsername}
          />
          <Field
            id="login-password"
            label="Password"
            type="password"
            placeholder="Enter your password"
            autoComplete="current-password"
            value={password}
            disabled={busy}
            onChange={setPassword}
          />
          <button type="submit" className="btn btn-primary btn-full" disabled={!canSubmit}>
            {busy ? "Signing in..." : "Sign in"}
          </button>
        </form>
      </div>
    </div>
  );
}
