// The stamp shown centred over a view when a run has finished.
import stampImage from "../assets/stamp.svg";

export const stampImageUrl = stampImage;

export function Stamp() {
  return (
    <div className="stamp-layer" aria-hidden="true">
      <img src={stampImage} alt="" className="stamp animate-stamp-in" draggable="false" />
    </div>
  );
}
