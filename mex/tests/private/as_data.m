function D = as_data(X, build)
  % The data matrix that a build takes: full single ('dense') or sparse
  % double ('sparse'), one column per point.
  switch build
    case 'dense'
      D = single(X);
    case 'sparse'
      D = sparse(double(X));
    otherwise
      error('test:build', 'unknown build %s', build);
  end
end
