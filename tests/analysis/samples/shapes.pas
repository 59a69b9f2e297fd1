{ Classes whose methods only their virtual method tables reach. }
program shapes;
{$mode objfpc}
type
  TShape = class
    function Area: Double; virtual; abstract;
    function Name: string; virtual;
    procedure Describe; virtual;
  end;
  TCircle = class(TShape)
    R: Double;
    constructor Create(AR: Double);
    function Area: Double; override;
    function Name: string; override;
  end;
  TRect = class(TShape)
    W, H: Double;
    constructor Create(AW, AH: Double);
    function Area: Double; override;
    function Name: string; override;
    procedure Describe; override;
  end;
function TShape.Name: string; begin Result := 'shape'; end;
procedure TShape.Describe; begin WriteLn(Name, ' of area ', Area:0:2); end;
constructor TCircle.Create(AR: Double); begin R := AR; end;
function TCircle.Area: Double; begin Result := 3.14159 * R * R; end;
function TCircle.Name: string; begin Result := 'circle'; end;
constructor TRect.Create(AW, AH: Double); begin W := AW; H := AH; end;
function TRect.Area: Double; begin Result := W * H; end;
function TRect.Name: string; begin Result := 'rectangle'; end;
procedure TRect.Describe; begin WriteLn('a rectangle ', W:0:1, ' by ', H:0:1); end;
var S: TShape;
begin
  if ParamCount > 0 then S := TCircle.Create(2.0) else S := TRect.Create(2.0, 3.0);
  S.Describe;
  S.Free;
end.
