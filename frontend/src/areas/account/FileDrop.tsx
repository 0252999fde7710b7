import { useRef, useState, type ReactNode } from "react";
import { Upload } from "lucide-react";
import { Button } from "../../ui/Button";

// A place to drop one file on, with a button that opens the file chooser.
export function FileDrop({
  accept,
  label,
  button,
  onFile,
  testId,
  children,
}: {
  accept: string;
  label: string;
  button: string;
  onFile: (f: File) => void;
  testId: string;
  children?: ReactNode;
}) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  return (
    <div
      className={`account-drop${over ? " account-drop--over" : ""}`}
      onDragEnter={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragOver={(e) => e.preventDefault()}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        const f = e.dataTransfer.files[0];
        if (f) onFile(f);
      }}
      data-testid={testId}
    >
      {children}
      <p>{label}</p>
      <Button icon={Upload} onClick={() => input.current?.click()}>
        {button}
      </Button>
      <input
        ref={input}
        type="file"
        accept={accept}
        hidden
        onChange={(e) => {
          const f = e.currentTarget.files?.[0];
          if (f) onFile(f);
          e.currentTarget.value = "";
        }}
        data-testid={`${testId}-input`}
      />
    </div>
  );
}
